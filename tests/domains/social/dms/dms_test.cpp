// Direct messages through the whole frame: refusals and their order, the
// stored rows, the event a real NATS subscriber reads, history paging and
// the conversation list.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "domains/social/fixture.hpp"
#include "nats/client.hpp"

using namespace davrel;
using davrel::test::SocialTest;
using davrel::test::TestUser;

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Orders the pair by id, not by who sends. The event subject and the user_a and user_b columns
// both put the lower id first, so both directions of a talk meet in one subject and one row.
std::string smaller(const TestUser& a, const TestUser& b) {
  return a.id < b.id ? a.id.to_string() : b.id.to_string();
}
std::string larger(const TestUser& a, const TestUser& b) {
  return a.id < b.id ? b.id.to_string() : a.id.to_string();
}

class DmTest : public SocialTest {
 protected:
  // Listens on the pair's subject (the NATS server is shared by the tests
  // that run at the same time, so never on a wildcard of all pairs).
  void listen(const TestUser& a, const TestUser& b) {
    // Call this before the send under test: core NATS doesn't replay earlier messages to a late
    // subscriber.
    auto s = h().run(h().state().nats.subscribe("orvo.dm." + smaller(a, b) + "." + larger(a, b)));
    ASSERT_TRUE(s) << s.error().message;
    sub = std::move(*s);
    // The flush pushes the subscription out before the test goes on to send, so its event can't
    // overtake the subscription.
    ASSERT_TRUE(h().run(h().state().nats.flush()));
  }

  // The next event, or none within `wait`.
  std::optional<nats::Message> next_event(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    // The coroutine takes what it needs as parameters, which are kept in its own frame; captures
    // would live in the temporary lambda object instead. The subscription is passed by reference
    // because reading from it changes it.
    return h().run(
        [](nats::Subscription& s, std::chrono::milliseconds w) -> boost::asio::awaitable<std::optional<nats::Message>> {
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, w);
          // The first of the two to finish cancels the other. Index 0 means the subscription
          // answered, index 1 that the time ran out.
          auto r = co_await (s.next() || timer.async_wait(boost::asio::use_awaitable));
          // An answer from the subscription can still be empty, and that counts as no event, the
          // same as a timeout.
          if (r.index() == 0 && std::get<0>(r)) co_return std::move(*std::get<0>(r));
          co_return std::nullopt;
        }(sub, wait));
  }

  // Takes the id and body as raw text so that tests can send malformed ones; the overload below
  // builds a valid body and lets the serializer escape the content.
  http::Response dm(const TestUser& from, const std::string& to, const std::string& body) {
    return send("POST", "/api/v1/dm/" + to + "/messages", from, body);
  }
  http::Response dm(const TestUser& from, const TestUser& to, const std::string& content) {
    return dm(from, to.id.to_string(), boost::json::serialize(boost::json::object{{"content", content}}));
  }
  http::Response history(const TestUser& u, const TestUser& other, const std::string& query = "") {
    return get("/api/v1/dm/" + other.id.to_string() + "/messages" + query, u);
  }
  // A wrong status is reported here with the body, but doesn't stop the test, so the parse still
  // runs.
  std::vector<std::string> contents(const http::Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    const auto parsed = boost::json::parse(r.body);
    for (const auto& m : parsed.as_array()) out.emplace_back(m.at("content").as_string());
    return out;
  }
  std::string count_messages(const TestUser& sender) {
    return scalar("SELECT count(*) FROM direct_messages WHERE sender_id = '" + sender.id.to_string() + "'");
  }

  // Set by listen() and read by next_event(), so a test must listen first. Events wait here in
  // order: one left unread is what the next call returns.
  nats::Subscription sub;
};

}  // namespace

TEST_F(DmTest, SendAnswersStoresAndPublishesTheEvent) {
  auto ann = user("ann"), bob = user("bob");
  listen(ann, bob);
  // The text mixes a two-byte letter, quotes and a newline, so the checks below cover both what
  // JSON must escape and what passes through as it is.
  const std::string content = "h\xC3\xA9llo \"there\"\n";
  auto r = dm(ann, bob, content);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = field(r.body, "id"), created = field(r.body, "created_at");
  // The two UTF-8 bytes need an ordinary literal between the raw ones, since a raw string would
  // keep \xC3 as four characters. The quotes and the newline stay as backslash escapes, as they
  // appear in the JSON.
  const std::string escaped = R"("h)" "\xC3\xA9" R"(llo \"there\"\n")";
  // The whole body is compared, so key order counts too. The reply leaves out the recipient; the
  // event further down carries it and has its keys in alphabetical order.
  EXPECT_EQ(r.body, R"({"id":")" + id + R"(","sender_id":")" + ann.id.to_string() + R"(","sender_username":")" +
                        ann.username + R"(","content":)" + escaped + R"(,"created_at":")" + created + "\"}");
  // The database holds the unescaped text, newline included.
  EXPECT_EQ(scalar("SELECT sender_id || '|' || recipient_id || '|' || content FROM direct_messages WHERE id = '" + id +
                   "'"),
            ann.id.to_string() + "|" + bob.id.to_string() + "|" + content);

  const std::string subject = "orvo.dm." + smaller(ann, bob) + "." + larger(ann, bob);
  auto e = next_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->subject, subject);
  EXPECT_EQ(e->data, R"({"content":)" + escaped + R"(,"created_at":")" + created + R"(","id":")" + id +
                         R"(","recipient_id":")" + bob.id.to_string() + R"(","sender_id":")" + ann.id.to_string() +
                         R"(","sender_username":")" + ann.username + "\"}");

  // The other direction uses the same subject.
  ASSERT_EQ(dm(bob, ann, "back").status, 201);
  e = next_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->subject, subject);
  // Two messages, one each way, leave one conversation row: the second send must reuse the row of
  // the first.
  EXPECT_EQ(scalar("SELECT count(*) FROM dm_conversations WHERE user_a = '" + smaller(ann, bob) + "' AND user_b = '" +
                   larger(ann, bob) + "'"),
            "1");
}

TEST_F(DmTest, SendRefusalsComeInOrder) {
  auto ann = user("ann"), bob = user("bob");
  listen(ann, bob);
  const std::string nobody = "00000000-0000-4000-8000-000000000001";
  struct Case {
    std::string to, body;
    int status;
    std::string error;
  };
  // Several cases break two rules at once to show which is checked first. Empty content sent to
  // oneself gives the self error, and empty content to an unknown user gives the content error, so
  // the order is self, empty, then existence.
  const std::vector<Case> cases = {
      {ann.id.to_string(), R"({"content":""})", 400, "Cannot send a DM to yourself"},
      {ann.id.to_string(), R"({"content":"hi"})", 400, "Cannot send a DM to yourself"},
      {nobody, R"({"content":""})", 400, "Content cannot be empty"},
      {bob.id.to_string(), R"({"content":""})", 400, "Content cannot be empty"},
      {nobody, R"({"content":"hi"})", 404, "User not found"},
      {bob.id.to_string(), R"({"content":")" + std::string(10001, 'c') + "\"}", 400,
       "Content exceeds 10000 character limit"},
  };
  for (const auto& c : cases) {
    auto r = dm(ann, c.to, c.body);
    EXPECT_EQ(r.status, c.status) << c.to << " " << c.body;
    EXPECT_EQ(r.body, error_body(c.error)) << c.to << " " << c.body;
  }
  // Decoding is the frame's: an empty object, a bad id.
  EXPECT_EQ(dm(ann, bob.id.to_string(), "{}").status, 422);
  // A malformed id is a 400, unlike the 404 for a well-formed id that belongs to nobody.
  EXPECT_EQ(dm(ann, "not-a-uuid", R"({"content":"hi"})").status, 400);
  // Both checks must come before the accepted sends below, which do store rows and publish events.
  EXPECT_EQ(count_messages(ann), "0");
  EXPECT_FALSE(next_event(std::chrono::milliseconds(200)));

  // White space is content; other keys are ignored; the positional form.
  auto r = dm(ann, bob.id.to_string(), R"({"content":" ","extra":1})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(field(r.body, "content"), " ");
  // The fields may also come as an array in their declared order, so the first element is the
  // content.
  r = dm(ann, bob.id.to_string(), R"(["from an array"])");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(field(r.body, "content"), "from an array");
  // The longest content, in bytes as sent.
  r = dm(ann, bob.id.to_string(), R"({"content":")" + std::string(10000, 'c') + "\"}");
  // 10000 bytes is the last accepted length; the case above with 10001 is refused.
  EXPECT_EQ(r.status, 201);

  // The same kind of request without a bearer token.
  EXPECT_EQ(h().call_json("POST", "/api/v1/dm/" + bob.id.to_string() + "/messages", R"({"content":"x"})").status,
            401);
}

TEST_F(DmTest, AFailedConversationWriteStoresNoMessageAndPublishesNothing) {
  auto ann = user("ann"), bob = user("bob");
  listen(ann, bob);
  // Refuse the conversation write for this pair only.
  exec("CREATE FUNCTION refuse_pair() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "IF NEW.user_a = '" + smaller(ann, bob) + "' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$; "
       "CREATE TRIGGER refuse_pair BEFORE INSERT OR UPDATE ON dm_conversations FOR EACH ROW "
       "EXECUTE FUNCTION refuse_pair();");
  // The trigger fires on insert and on update, so the write is refused whichever of the two the
  // route uses. The message has to vanish with it, which shows that both writes stand or fall
  // together.
  auto r = dm(ann, bob, "lost?");
  // Dropped before the checks, because the tests of this suite share one database and a trigger
  // left behind could disturb them.
  exec("DROP TRIGGER refuse_pair ON dm_conversations; DROP FUNCTION refuse_pair();");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, error_body("Internal server error"));
  EXPECT_EQ(count_messages(ann), "0");
  EXPECT_FALSE(next_event(std::chrono::milliseconds(300)));
}

TEST_F(DmTest, HistoryPagesNewestFirst) {
  auto ann = user("ann"), bob = user("bob"), cat = user("cat");
  std::vector<std::string> sent;
  for (int i = 0; i < 12; ++i) {
    const std::string text = "m" + std::to_string(i);
    // Even numbers go from ann to bob and odd ones back, so the history has to merge both
    // directions.
    ASSERT_EQ(dm(i % 2 ? bob : ann, i % 2 ? ann : bob, text).status, 201);
    sent.insert(sent.begin(), text);  // newest first
  }
  // The end is cut to the size, so slice(10, 5) gives only m1 and m0. The start isn't cut and must
  // not pass 12.
  auto slice = [&](std::size_t from, std::size_t n) {
    return std::vector<std::string>(sent.begin() + from, sent.begin() + std::min(sent.size(), from + n));
  };
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // A limit below 1 counts as 1 and a page below 1 as the first page. Page 4 of 5 starts at row
  // 15, past the twelve, and is empty. The two huge pages would overflow a 64-bit offset:
  // (4611686018427387905 - 1) * 2 is 2^63, one more than the largest value. They must answer an
  // empty list, not an error or a wrapped offset.
  const std::vector<Case> cases = {
      {"", sent},
      {"?limit=0", slice(0, 1)},
      {"?limit=-5", slice(0, 1)},
      {"?limit=1000", sent},
      {"?page=0&limit=3", slice(0, 3)},
      {"?page=-3&limit=3", slice(0, 3)},
      {"?page=2&limit=5", slice(5, 5)},
      {"?page=3&limit=5", slice(10, 5)},
      {"?page=4&limit=5", {}},
      {"?page=9223372036854775807&limit=100", {}},
      {"?page=4611686018427387905&limit=2", {}},
      {"?other=1", sent},
  };
  for (const auto& c : cases) {
    // Both sides of the pair must see the same messages in the same order.
    EXPECT_EQ(contents(history(ann, bob, c.query)), c.want) << c.query;
    EXPECT_EQ(contents(history(bob, ann, c.query)), c.want) << c.query;
  }
  // The sender's name as it is now, per message.
  auto rows = boost::json::parse(history(ann, bob, "?limit=2").body).as_array();
  // The newest is m11, an odd number and so from bob; m10 before it is from ann.
  EXPECT_EQ(rows[0].at("sender_username").as_string(), bob.username);
  EXPECT_EQ(rows[1].at("sender_username").as_string(), ann.username);

  // A pair without a conversation, and oneself: empty; no such user: 404.
  EXPECT_EQ(contents(history(ann, cat)), std::vector<std::string>{});
  EXPECT_EQ(contents(history(ann, ann)), std::vector<std::string>{});
  auto r = get("/api/v1/dm/00000000-0000-4000-8000-000000000002/messages", ann);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, error_body("User not found"));
  // An empty value, a word, a repeated key and a number one above the 64-bit maximum are refused,
  // while the maximum itself is accepted as a page above.
  for (const std::string q : {"?limit=", "?page=x", "?page=1&page=2", "?limit=9223372036854775808"})
    EXPECT_EQ(history(ann, bob, q).status, 400) << q;
}

TEST_F(DmTest, ConversationListShowsTheOtherUserLatestFirst) {
  auto ann = user("ann"), bob = user("bob"), cat = user("cat");
  // A user with no messages gets an empty array, not an error. It is read before the first send.
  EXPECT_EQ(get("/api/v1/dm/conversations", ann).body, "[]");
  ASSERT_EQ(dm(ann, bob, "1").status, 201);
  ASSERT_EQ(dm(cat, ann, "2").status, 201);
  // Flattens the list to one string, so one comparison checks the rows, their order and three
  // fields of each.
  auto list = [&](const TestUser& u) {
    auto r = get("/api/v1/dm/conversations", u);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string out;
    const auto parsed = boost::json::parse(r.body);
    for (const auto& c : parsed.as_array())
      out += std::string(c.at("other_username").as_string()) + ":" +
             std::string(c.at("other_display_name").as_string()) + ":" +
             std::string(c.at("other_user_id").as_string()) + ",";
    return out;
  };
  // The display name is expected to equal the username here, hence the same value twice.
  auto entry = [](const TestUser& u) { return u.username + ":" + u.username + ":" + u.id.to_string() + ","; };
  EXPECT_EQ(list(ann), entry(cat) + entry(bob));
  // A reply moves the older conversation back to the top: the order goes from cat, bob to bob,
  // cat.
  ASSERT_EQ(dm(bob, ann, "3").status, 201);
  EXPECT_EQ(list(ann), entry(bob) + entry(cat));
  EXPECT_EQ(list(bob), entry(ann));
  EXPECT_EQ(list(cat), entry(ann));

  // Exact form of one row.
  auto r = get("/api/v1/dm/conversations", cat);
  // The time of the last message is taken from the reply itself, so the comparison below fixes its
  // place and key but not its value.
  const auto row = boost::json::parse(r.body).as_array().at(0);
  // The id comes from the table, which also checks that the reply names the conversation and not a
  // message.
  const std::string conv = scalar("SELECT id FROM dm_conversations WHERE user_a = '" + smaller(ann, cat) +
                                  "' AND user_b = '" + larger(ann, cat) + "'");
  EXPECT_EQ(r.body, R"([{"id":")" + conv + R"(","other_user_id":")" + ann.id.to_string() + R"(","other_username":")" +
                        ann.username + R"(","other_display_name":")" + ann.username + R"(","last_message_at":")" +
                        std::string(row.at("last_message_at").as_string()) + "\"}]");
  EXPECT_EQ(h().call("GET", "/api/v1/dm/conversations").status, 401);
}
