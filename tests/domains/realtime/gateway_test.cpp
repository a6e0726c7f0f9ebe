// The endpoint, authentication and the message paths, through real sockets.
#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "common/logging.hpp"
#include "domains/realtime/world.hpp"
#include "support/tcp_proxy.hpp"
#include "pg/pool.hpp"

namespace davrel::test {
namespace {

std::string s(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : boost::json::serialize(v);
}

// The gateway's log lines (level and text) while a capture lives. Its sink
// is put in place once, before the suite starts a server, and never taken
// out: the logger's writer thread reads the sink list for every line, so
// changing that list while a server still logs (a socket closing as a test
// ends) would be a data race.
class LogCapture {
 public:
  static void install() { (void)lines(); }
  LogCapture() { lines()->start(); }
  ~LogCapture() { lines()->stop(); }
  std::string text() {
    logging::flush();
    return lines()->text();
  }

 private:
  class Lines final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    void start() {
      std::lock_guard lk(mutex_);
      text_.clear();
      on_ = true;
    }
    void stop() {
      std::lock_guard lk(mutex_);
      on_ = false;
    }
    std::string text() {
      std::lock_guard lk(mutex_);
      return text_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (!on_) return;
      spdlog::memory_buf_t line;
      formatter_->format(msg, line);
      text_.append(line.data(), line.size());
    }
    void flush_() override {}

   private:
    bool on_ = false;
    std::string text_;
  };

  static std::shared_ptr<Lines> lines() {
    static const std::shared_ptr<Lines> installed = [] {
      logging::flush();
      auto l = std::make_shared<Lines>();
      l->set_pattern("%l %v");
      logging::get("davrel_server::realtime")->sinks().push_back(l);
      return l;
    }();
    return installed;
  }
};

// Hands a held connection back to its pool on the pool's thread.
boost::asio::awaitable<bool> give_back(pg::Connection) { co_return true; }

class Gateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LogCapture::install();
    world_ = std::make_unique<World>();
  }
  static void TearDownTestSuite() { world_.reset(); }
  World& w() { return *world_; }
  std::string ws(const std::string& query = "") { return "/api/v1/ws/connect" + query; }

  static std::string text(const World::Vantle& v, const std::string& content, const std::string& vantle_id = "") {
    return boost::json::serialize(boost::json::object{{"type", "text"},
                                                      {"vantle_id", vantle_id.empty() ? v.id : vantle_id},
                                                      {"text_vantle_id", v.text_id},
                                                      {"content", content}});
  }
  static std::string error(int code, const std::string& message) {
    return boost::json::serialize(boost::json::object{{"type", "error"}, {"code", code}, {"message", message}});
  }

  static inline std::unique_ptr<World> world_;
};

TEST_F(Gateway, HandshakeIsCheckedBeforeAuthenticationInOrder) {
  auto ann = w().user("ann");
  const std::string q = "?token=" + w().token(ann);
  const WsClient::Headers ok = {{"connection", "Upgrade"},
                                {"upgrade", "websocket"},
                                {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                {"sec-websocket-version", "13"}};
  auto without = [&](const std::string& name, const std::string& replacement = "") {
    WsClient::Headers h;
    for (const auto& [k, v] : ok)
      if (k != name) h.emplace_back(k, v);
      else if (!replacement.empty()) h.emplace_back(k, replacement);
    return h;
  };
  struct Case {
    WsClient::Headers headers;
    std::string query;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{}, q, 400, "Connection header did not include 'upgrade'"},
      {without("connection", "keep-alive"), q, 400, "Connection header did not include 'upgrade'"},
      {without("upgrade", "h2c"), q, 400, "`Upgrade` header did not include 'websocket'"},
      {without("sec-websocket-key"), q, 400, "`Sec-WebSocket-Key` header missing"},
      {without("sec-websocket-version", "8"), q, 400, "`Sec-WebSocket-Version` header did not include '13'"},
      {ok, q + "&token=x", 400, ""},
      {ok, "", 401, R"({"error":"Missing authentication"})"},
      {ok, "?token=", 401, R"({"error":"Invalid or expired token"})"},
      {ok, "?token=abc", 401, R"({"error":"Invalid or expired token"})"},
  };
  for (const auto& c : cases) {
    auto r = http_get(w().port(), ws(c.query), c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body);
    else EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
  }
  EXPECT_EQ(http_get(w().port(), ws(q), ok, "POST").status, 405);
  EXPECT_EQ(http_get(w().port(), ws(q), ok).status, 101);
}

TEST_F(Gateway, SessionCookieFirstThenTokenAndNoCookieFromForeignPages) {
  auto ann = w().user("ann");
  auto bob = w().user("bob");
  const std::string sid = w().session(ann);
  auto who = [&](const std::string& query, const WsClient::Headers& headers) -> std::string {
    WsClient c(w().port(), ws(query), headers);
    if (!c.connected()) return "refused";
    return std::string(c.next_json()["username"].as_string());
  };
  const std::string bob_token = "?token=" + w().token(bob);
  // A live session wins over any token, valid or not.
  EXPECT_EQ(who("?token=garbage", {{"cookie", "theme=dark; dvl_session=" + sid}}), ann.username);
  EXPECT_EQ(who(bob_token, {{"cookie", " dvl_session=; dvl_session=" + sid + " "}}), ann.username);
  // An unknown session falls through to the token.
  EXPECT_EQ(who(bob_token, {{"cookie", "dvl_session=nope"}}), bob.username);
  EXPECT_EQ(who("", {{"cookie", "dvl_session=nope"}}), "refused");
  EXPECT_EQ(who("", {{"cookie", "DVL_SESSION=" + sid}}), "refused");
  // An allowed page may use the cookie; another site's page may not.
  EXPECT_EQ(who("", {{"cookie", "dvl_session=" + sid}, {"origin", "https://app.davrel.chat"}}), ann.username);
  EXPECT_EQ(who("", {{"cookie", "dvl_session=" + sid}, {"origin", "https://evil.example"}}), "refused");
  EXPECT_EQ(who(bob_token, {{"cookie", "dvl_session=" + sid}, {"origin", "https://evil.example"}}), bob.username);
  // The authorization header is not consulted.
  EXPECT_EQ(who(bob_token, {{"authorization", "Bearer " + w().token(ann)}}), bob.username);

  auto refused = http_get(w().port(), ws(), {{"connection", "Upgrade"}, {"upgrade", "websocket"},
                                             {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                             {"sec-websocket-version", "13"},
                                             {"cookie", "dvl_session=" + sid},
                                             {"origin", "https://evil.example"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"Missing authentication"})");
}

TEST_F(Gateway, FirstFrameIsOwnPresence) {
  auto ann = w().user("ann");
  WsClient c(w().port(), ws("?token=" + w().token(ann)));
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(*c.next(), R"({"type":"presence","user_id":")" + ann.id.to_string() + R"(","username":")" +
                           ann.username + R"(","status":"online"})");
}

TEST_F(Gateway, TextPathsAndTheirRefusals) {
  auto ann = w().user("ann");
  auto bob = w().user("bob");
  auto outsider = w().user("out");
  auto v = w().vantle(ann);
  w().add_member(v, bob);
  auto a = connect_as(w(), ann);
  auto b = connect_as(w(), bob);
  auto o = connect_as(w(), outsider);
  subscribe(*a, v);

  // Invalid frames, then the channel check before the emptiness test.
  a->send("{nope");
  EXPECT_TRUE(a->next_of("error")["message"].as_string().starts_with("Invalid message: "));
  o->send(text(v, ""));
  EXPECT_EQ(*o->next(), error(403, "Not a member of this vantle"));
  o->send(R"({"type":"subscribe","vantle_id":")" + v.id + "\"}");
  EXPECT_EQ(*o->next(), error(403, "Not a member of this vantle"));
  b->send(R"({"type":"text","vantle_id":")" + v.id + R"(","text_vantle_id":")" + v.id + R"(","content":"x"})");
  EXPECT_EQ(*b->next(), error(404, "Text vantle not found"));
  b->send(text(v, " \n"));
  EXPECT_EQ(*b->next(), error(400, "Message cannot be empty"));
  b->send(text(v, std::string("a\0b", 3)));
  EXPECT_EQ(s(b->next_json()["code"]), "400");
  EXPECT_EQ(w().sql("SELECT count(*) FROM messages WHERE author_id = '" + bob.id.to_string() + "'"), "0");

  // A message with a wrong vantle id is stored and published under the real one.
  b->send(text(v, " hello ", outsider.id.to_string()));
  auto ev = a->next_of("text");
  EXPECT_EQ(s(ev["vantle_id"]), v.id);
  EXPECT_EQ(s(ev["content"]), " hello ");
  EXPECT_EQ(s(ev["author_username"]), bob.username);
  const std::string id(ev["id"].as_string());
  EXPECT_EQ(w().sql("SELECT content FROM messages WHERE id = '" + id + "'"), " hello ");

  // Edit and delete: only the author, only existing messages.
  auto edit = [&](const std::string& mid, const std::string& content) {
    return boost::json::serialize(boost::json::object{{"type", "text_edit"}, {"vantle_id", v.id},
                                                      {"text_vantle_id", v.id}, {"message_id", mid},
                                                      {"content", content}});
  };
  a->send(edit(id, "mine now"));
  EXPECT_EQ(boost::json::serialize(a->next_of("error")), error(403, "You can only edit or delete your own messages"));
  b->send(edit(ann.id.to_string(), "x"));
  EXPECT_EQ(*b->next(), error(404, "Message not found"));
  w().exec("UPDATE vantle_members SET muted_until = NOW() + INTERVAL '1 hour' WHERE user_id = '" +
           bob.id.to_string() + "'");
  b->send(text(v, "muted?"));
  EXPECT_EQ(*b->next(), error(403, "You are muted in this vantle"));
  b->send(edit(id, "edited"));  // a muted author still edits
  auto ed = a->next_of("text_edit");
  EXPECT_EQ(s(ed["content"]), "edited");
  EXPECT_EQ(s(ed["text_vantle_id"]), v.text_id);
  EXPECT_EQ(w().sql("SELECT content || (edited_at IS NOT NULL) FROM messages WHERE id = '" + id + "'"), "editedtrue");
  w().exec("UPDATE vantle_members SET muted_until = NOW() - INTERVAL '1 second' WHERE user_id = '" +
           bob.id.to_string() + "'");
  b->send(text(v, "free again"));
  EXPECT_EQ(s(a->next_of("text")["content"]), "free again");
  b->send(R"({"type":"text_delete","vantle_id":")" + v.id + R"(","text_vantle_id":")" + v.text_id +
          R"(","message_id":")" + id + "\"}");
  EXPECT_EQ(s(a->next_of("text_delete")["message_id"]), id);
  EXPECT_EQ(w().sql("SELECT count(*) FROM messages WHERE id = '" + id + "'"), "0");

  // Typing needs membership and carries the real vantle id.
  o->send(R"({"type":"typing","vantle_id":")" + v.id + R"(","text_vantle_id":")" + v.text_id + "\"}");
  EXPECT_EQ(*o->next(), error(403, "Not a member of this vantle"));
  b->send(R"({"type":"typing","vantle_id":")" + outsider.id.to_string() + R"(","text_vantle_id":")" + v.text_id +
          "\"}");
  auto ty = a->next_of("typing");
  EXPECT_EQ(s(ty["vantle_id"]), v.id);
  EXPECT_EQ(s(ty["user_id"]), bob.id.to_string());
}

TEST_F(Gateway, AMessageThatCannotBeStoredIsNotPublished) {
  auto ann = w().user("ann");
  auto v = w().vantle(ann);
  w().exec(
      "CREATE OR REPLACE FUNCTION refuse_boom() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.content = 'boom' THEN RAISE EXCEPTION 'refused by test'; END IF; RETURN NEW; END $$; "
      "DROP TRIGGER IF EXISTS refuse_boom ON messages; "
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON messages FOR EACH ROW EXECUTE FUNCTION refuse_boom();");
  auto a = connect_as(w(), ann);
  subscribe(*a, v);
  a->send(text(v, "boom"));
  EXPECT_EQ(boost::json::serialize(a->next_of("error")), error(500, "Message could not be stored"));
  EXPECT_TRUE(a->quiet(500ms, "text"));
  a->send(text(v, "fine"));
  EXPECT_EQ(s(a->next_of("text")["content"]), "fine");
}

TEST_F(Gateway, AnEditRacingADeletionIsAnswered404AndNotPublished) {
  auto ann = w().user("ann");
  auto v = w().vantle(ann);
  auto a = connect_as(w(), ann);
  subscribe(*a, v);
  auto edits = w().listen("orvo.text.vantle." + v.id + "." + v.text_id + ".edit");
  auto insert = [&] {
    return w().sql("INSERT INTO messages (text_vantle_id, author_id, content) VALUES ('" + v.text_id + "', '" +
                   ann.id.to_string() + "', 'x') RETURNING id");
  };
  auto edit = [&](const std::string& mid) {
    return boost::json::serialize(boost::json::object{{"type", "text_edit"}, {"vantle_id", v.id},
                                                      {"text_vantle_id", v.text_id}, {"message_id", mid},
                                                      {"content", "edited"}});
  };
  const std::string gone = insert();

  // Another path deletes the message and commits only once the edit's
  // UPDATE waits for the row: the author check has seen the message, the
  // update finds it gone.
  w().exec("BEGIN; DELETE FROM messages WHERE id = '" + gone + "'");
  a->send(edit(gone));
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; ++i) {
    w().exec("SELECT pg_stat_clear_snapshot()");  // fresh activity inside the open transaction
    waiting = w().sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                      "AND wait_event_type = 'Lock' AND query LIKE '%UPDATE messages%'") == "1";
    if (!waiting) std::this_thread::sleep_for(10ms);
  }
  w().exec("COMMIT");
  ASSERT_TRUE(waiting) << "the edit never waited for the deletion";
  EXPECT_EQ(boost::json::serialize(a->next_of("error")), error(404, "Message not found"));
  EXPECT_TRUE(a->quiet(300ms, "text_edit"));
  EXPECT_FALSE(w().next(edits, 300ms));
  EXPECT_EQ(w().sql("SELECT count(*) FROM messages WHERE id = '" + gone + "'"), "0");

  // The same socket's edit of a message that stays is stored and announced.
  const std::string kept = insert();
  a->send(edit(kept));
  EXPECT_EQ(s(a->next_of("text_edit")["message_id"]), kept);
  auto published = w().next(edits);
  ASSERT_TRUE(published);
  EXPECT_NE(published->data.find(kept), std::string::npos);
}

TEST_F(Gateway, ChangesOfOneMessageAreAnnouncedInCommitOrderAndOnlyWhenTheyTookEffect) {
  auto ann = w().user("ann");
  auto cid = w().user("cid");
  auto v = w().vantle(ann);
  w().add_member(v, cid);
  // The edit and the deletion come through two server instances, each with
  // its own NATS connection, as from two server processes.
  const std::uint16_t elsewhere = w().add_instance().port;
  auto editor = connect_as(w(), ann);
  WsClient deleter(elsewhere, ws("?token=" + w().token(ann)));
  ASSERT_TRUE(deleter.connected());
  deleter.next_json();
  auto watcher = connect_as(w(), cid);
  subscribe(*watcher, v);
  auto deletions = w().listen("orvo.text.vantle." + v.id + "." + v.text_id + ".delete");

  const std::string ids = R"("vantle_id":")" + v.id + R"(","text_vantle_id":")" + v.text_id + R"(","message_id":")";
  auto edit = [&](const std::string& mid) { return R"({"type":"text_edit",)" + ids + mid + R"(","content":"edited"})"; };
  auto remove = [&](const std::string& mid) { return R"({"type":"text_delete",)" + ids + mid + "\"}"; };
  auto insert = [&] {
    return w().sql("INSERT INTO messages (text_vantle_id, author_id, content) VALUES ('" + v.text_id + "', '" +
                   ann.id.to_string() + "', 'x') RETURNING id");
  };
  // Whether `n` statements come to wait for a lock (behind the test's open
  // transaction, or behind each other).
  auto lock_waiters = [&](int n) {
    for (int i = 0; i < 500; ++i) {
      w().exec("SELECT pg_stat_clear_snapshot()");  // fresh activity inside the open transaction
      if (w().sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                  "AND wait_event_type = 'Lock'") == std::to_string(n))
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  auto change = [](const boost::json::object& o) { return o.at("type") == "text_edit" || o.at("type") == "text_delete"; };

  // The test holds the message's row; the edit queues for it first, the
  // deletion behind it. The edit commits first, so its event comes first,
  // although the deletion's server is free to publish the moment it has
  // deleted.
  const std::string both = insert();
  w().exec("BEGIN; SELECT 1 FROM messages WHERE id = '" + both + "' FOR UPDATE");
  editor->send(edit(both));
  bool queued = lock_waiters(1);
  if (queued) {
    deleter.send(remove(both));
    queued = lock_waiters(2);
  }
  w().exec("COMMIT");
  ASSERT_TRUE(queued) << "the edit and the deletion never queued for the row";
  auto first = watcher->next_matching(change, "a change", 5s);
  auto second = watcher->next_matching(change, "a second change", 5s);
  EXPECT_EQ(s(first["type"]), "text_edit");
  EXPECT_EQ(s(first["message_id"]), both);
  EXPECT_EQ(s(second["type"]), "text_delete");
  EXPECT_EQ(s(second["message_id"]), both);
  EXPECT_EQ(w().sql("SELECT count(*) FROM messages WHERE id = '" + both + "'"), "0");
  EXPECT_TRUE(editor->quiet(200ms, "error"));
  EXPECT_TRUE(deleter.quiet(200ms, "error"));
  ASSERT_TRUE(w().next(deletions));

  // A deletion that finds the message deleted by another (committed while
  // it waited for the row) is answered 404 and announces nothing.
  const std::string lost = insert();
  w().exec("BEGIN; DELETE FROM messages WHERE id = '" + lost + "'");
  deleter.send(remove(lost));
  const bool waited = lock_waiters(1);
  w().exec("COMMIT");
  ASSERT_TRUE(waited) << "the deletion never waited for the other";
  EXPECT_EQ(boost::json::serialize(deleter.next_of("error")), error(404, "Message not found"));
  EXPECT_FALSE(w().next(deletions, 300ms));
  EXPECT_TRUE(watcher->quiet(300ms, "text_delete"));
}

// Two instances on two NATS connections, one of which reaches NATS 40 ms
// late: an edit made there that commits before a deletion made on the other
// has its event published first but arriving second. The member still gets
// the creation, then the edit, then the deletion, in every race; and when
// the deletion won the race, the edit was refused and nothing of it comes.
TEST_F(Gateway, RacingChangesThroughTwoInstancesReachAMemberInCommitOrder) {
  const std::string nats_url = required_env("DAVREL_TEST_NATS_URL");
  const auto colon = nats_url.rfind(':');
  const auto host_start = nats_url.find("://") + 3;
  TcpProxy slow_nats(nats_url.substr(host_start, colon - host_start),
                     static_cast<std::uint16_t>(std::stoi(nats_url.substr(colon + 1))));
  slow_nats.delay(40ms);
  auto ann = w().user("ann");
  auto cid = w().user("cid");
  auto v = w().vantle(ann);
  w().add_member(v, cid);
  const std::uint16_t slow = w().add_instance(std::nullopt, slow_nats.url_through(nats_url)).port;
  auto author = connect_as(w(), ann);
  WsClient editor(slow, ws("?token=" + w().token(ann)));
  ASSERT_TRUE(editor.connected());
  editor.next_json();
  auto watcher = connect_as(w(), cid);
  subscribe(*watcher, v);

  const std::string ids = R"("vantle_id":")" + v.id + R"(","text_vantle_id":")" + v.text_id + R"(","message_id":")";
  auto edit = [&](const std::string& mid) { return R"({"type":"text_edit",)" + ids + mid + R"(","content":"edited"})"; };
  auto remove = [&](const std::string& mid) { return R"({"type":"text_delete",)" + ids + mid + "\"}"; };
  int edits_first = 0;
  for (int race = 0; race < 100; ++race) {
    SCOPED_TRACE("race " + std::to_string(race));
    const std::string content = "race " + std::to_string(race);
    author->send(text(v, content));
    auto created = watcher->next_matching(
        [&](const boost::json::object& o) {
          return o.at("type") == "text" && o.at("content") == boost::json::string_view(content);
        },
        "the creation", 5s);
    ASSERT_TRUE(created.contains("id"));
    const std::string id(created.at("id").as_string());
    editor.send(edit(id));
    author->send(remove(id));
    std::vector<std::string> seen;
    while (seen.empty() || seen.back() != "text_delete") {
      auto o = watcher->next_matching(
          [&](const boost::json::object& o) {
            return (o.at("type") == "text_edit" || o.at("type") == "text_delete") &&
                   o.at("message_id") == boost::json::string_view(id);
          },
          "a change", 5s);
      if (o.empty()) break;
      seen.emplace_back(o.at("type").as_string());
    }
    if (seen.size() == 2) {
      ++edits_first;
      EXPECT_EQ(seen, (std::vector<std::string>{"text_edit", "text_delete"}));
    } else {
      // The deletion came first: the edit found nothing to change.
      ASSERT_EQ(seen, std::vector<std::string>{"text_delete"});
      EXPECT_EQ(boost::json::serialize(editor.next_of("error", 2s)), error(404, "Message not found"));
    }
  }
  EXPECT_TRUE(editor.quiet(300ms, "error"));
  EXPECT_TRUE(watcher->quiet(300ms, "text_edit"));
  // The edit's late NATS connection matters only when it committed first.
  EXPECT_GT(edits_first, 0);
}

TEST_F(Gateway, MessagesOverTenThousandCharactersAreRefusedAndNotStored) {
  auto ann = w().user("ann");
  auto v = w().vantle(ann);
  auto a = connect_as(w(), ann);
  subscribe(*a, v);
  const std::string refused = error(400, "Message cannot exceed 10000 characters");
  std::string euros;  // 3,334 characters, exactly 10,000 bytes
  for (int i = 0; i < 3333; ++i) euros += "\u20ac";
  euros += "x";

  a->send(text(v, std::string(10001, 'x')));
  EXPECT_EQ(boost::json::serialize(a->next_of("error")), refused);
  a->send(text(v, euros));  // at the bound: stored and delivered
  auto ev = a->next_of("text");
  EXPECT_EQ(s(ev["content"]), euros);
  const std::string id(ev["id"].as_string());

  a->send(boost::json::serialize(boost::json::object{{"type", "text_edit"}, {"vantle_id", v.id},
                                                     {"text_vantle_id", v.text_id}, {"message_id", id},
                                                     {"content", euros + "\u20ac"}}));
  EXPECT_EQ(boost::json::serialize(a->next_of("error")), refused);
  EXPECT_TRUE(a->quiet(300ms, "text_edit"));
  EXPECT_EQ(w().sql("SELECT count(*) || ':' || min(char_length(content)) || ':' || bool_and(edited_at IS NULL) "
                    "FROM messages WHERE author_id = '" + ann.id.to_string() + "'"),
            "1:3334:true");
}

TEST_F(Gateway, FailedChecksAreAnswered500AndLoggedNotRefused) {
  // An instance whose pool has one connection, held here, and waits 100 ms
  // for it: every statement of the instance fails, as when the pool is
  // exhausted.
  pg::PoolOptions tiny;
  tiny.max_connections = 1;
  tiny.acquire_timeout = 100ms;
  auto pool = pg::Pool::create(w().h().io().get_executor(), w().h().db().url(), tiny);
  ASSERT_TRUE(pool);
  // Opening it may take longer than the pool's own wait.
  auto held = w().h().run(pool->open_new(std::chrono::steady_clock::now() + 10s));
  ASSERT_TRUE(held) << held.error().display();
  const std::uint16_t port = w().add_instance(*pool).port;

  auto ann = w().user("ann");
  auto v = w().vantle(ann);
  const std::string mid = w().sql("INSERT INTO messages (id, text_vantle_id, author_id, content) VALUES "
                                  "(gen_random_uuid(), '" + v.text_id + "', '" + ann.id.to_string() +
                                  "', 'x') RETURNING id");
  LogCapture log;
  WsClient c(port, ws("?token=" + w().token(ann)));
  ASSERT_TRUE(c.connected());
  c.next_json();

  const std::string ids = R"("vantle_id":")" + v.id + R"(","text_vantle_id":")" + v.text_id + "\"";
  const std::string failed = error(500, "Internal server error");
  struct Case {
    std::string frame, answer, logged;
  };
  const std::vector<Case> cases = {
      {R"({"type":"subscribe","vantle_id":")" + v.id + "\"}", failed, "Failed to check membership in vantle " + v.id},
      {R"({"type":"voice_join","vantle_id":")" + v.id + R"(","voice_vantle_id":")" + v.voice_id + "\"}", failed,
       "Failed to check membership in vantle " + v.id},
      {R"({"type":"typing",)" + ids + "}", failed, "Failed to check text vantle " + v.text_id},
      {text(v, " "), failed, "Failed to check text vantle " + v.text_id},
      {text(v, "hello"), error(500, "Message could not be stored"), "Failed to persist message "},
      {R"({"type":"text_edit",)" + ids + R"(,"message_id":")" + mid + R"(","content":"y"})", failed,
       "Failed to look up message " + mid},
      {R"({"type":"text_delete",)" + ids + R"(,"message_id":")" + mid + "\"}", failed,
       "Failed to look up message " + mid},
  };
  for (const auto& cs : cases) {
    c.send(cs.frame);
    EXPECT_EQ(c.next().value_or("(none)"), cs.answer) << cs.frame;
    EXPECT_NE(log.text().find("error " + cs.logged), std::string::npos) << cs.logged << "\n" << log.text();
  }
  EXPECT_EQ(w().sql("SELECT content FROM messages WHERE text_vantle_id = '" + v.text_id + "'"), "x");

  // With the connection back, the same socket subscribes.
  w().h().run(give_back(std::move(*held)));
  subscribe(c, v);
}

TEST_F(Gateway, SubscriptionsForwardUntilUnsubscribed) {
  auto ann = w().user("ann");
  auto v1 = w().vantle(ann);
  auto v2 = w().vantle(ann);
  auto a = connect_as(w(), ann);
  subscribe(*a, v1);
  subscribe(*a, v1);  // a second subscribe replaces the first
  subscribe(*a, v2);
  // Presence comes once per subscribed vantle. (Other users' presence may
  // arrive too: every connection of every test shares the server.)
  const std::string me = ann.id.to_string();
  a->send(R"({"type":"presence","status":"busy"})");
  EXPECT_EQ(s(a->next_presence_of(me)["status"]), "busy");
  EXPECT_EQ(s(a->next_presence_of(me)["status"]), "busy");
  a->send(text(v1, "one"));
  EXPECT_EQ(s(a->next_of("text")["content"]), "one");
  EXPECT_TRUE(a->quiet(300ms, "text"));

  a->send(R"({"type":"unsubscribe","vantle_id":")" + v1.id + "\"}");
  a->send(R"({"type":"unsubscribe","vantle_id":")" + ann.id.to_string() + "\"}");  // never subscribed: nothing
  a->send(text(v1, "gone"));
  a->send(R"({"type":"presence","status":"away"})");
  // The text of v1 no longer arrives; her presence still does, once.
  int texts = 0, mine = 0;
  const auto until = std::chrono::steady_clock::now() + 800ms;
  while (std::chrono::steady_clock::now() < until) {
    auto f = a->next(100ms);
    if (!f) continue;
    auto o = boost::json::parse(*f).as_object();
    if (o["type"] == "text") ++texts;
    if (o["type"] == "presence" && o["user_id"] == boost::json::value(me)) ++mine;
  }
  EXPECT_EQ(texts, 0);
  EXPECT_EQ(mine, 1);

  // Invalid UTF-8 from another publisher arrives repaired.
  w().publish("orvo.system.vantle." + v2.id + ".note", "{\"x\":\"\xFF\"}");
  std::optional<std::string> f;
  while ((f = a->next()) && f->starts_with("{\"type\":\"presence\"")) {
  }
  EXPECT_EQ(f.value_or(""), "{\"x\":\"\xEF\xBF\xBD\"}");
}

TEST_F(Gateway, TwoInstancesExchangeEvents) {
  static bool second = (w().add_instance(), true);
  (void)second;
  auto ann = w().user("ann");
  auto bob = w().user("bob");
  auto v = w().vantle(ann);
  w().add_member(v, bob);
  auto a = connect_as(w(), ann, 0);
  auto b = connect_as(w(), bob, 1);
  subscribe(*a, v);
  subscribe(*b, v);
  b->send(text(v, "from b"));
  EXPECT_EQ(s(a->next_of("text")["content"]), "from b");
  EXPECT_EQ(s(b->next_of("text")["content"]), "from b");  // its own comes back too
  a->send(text(v, "from a"));
  EXPECT_EQ(s(b->next_of("text")["content"]), "from a");
}

// Every line written to it, readable while loggers write.
class CapturedLines final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string str() {
    std::lock_guard lk(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    text_.append(line.data(), line.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

TEST_F(Gateway, TheTokenNeverReachesALogLine) {
  auto sink = std::make_shared<CapturedLines>();
  auto& captured = *sink;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
  for (auto target : {"davrel_http::request", "davrel_http::server", "davrel_server::realtime", "davrel_server"}) {
    auto l = logging::get(target);
    l->sinks().push_back(sink);
    loggers.push_back(l);
  }
  auto ann = w().user("ann");
  const std::string good = w().token(ann);
  const std::string bad = good.substr(0, good.size() - 4) + "AAAA";
  {
    WsClient c(w().port(), ws("?token=" + good));
    ASSERT_TRUE(c.connected());
    c.next_json();
    c.send("{not json " + good);
    c.next_json();
  }
  EXPECT_EQ(http_get(w().port(), ws("?token=" + bad), {{"connection", "Upgrade"}, {"upgrade", "websocket"},
                                                       {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                       {"sec-websocket-version", "13"}})
                .status,
            401);
  // The refused upgrade's last line is written (the logger's writer runs
  // apart from the request).
  for (int i = 0; i < 500 && captured.str().find("status=401") == std::string::npos; ++i) {
    logging::flush();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(captured.str().find("status=401"), std::string::npos) << captured.str();
  for (auto& l : loggers) {
    l->flush();
    l->sinks().pop_back();
  }
  const std::string text = captured.str();
  EXPECT_NE(text.find("token=[redacted]"), std::string::npos) << text;
  EXPECT_EQ(text.find(good.substr(good.size() - 20)), std::string::npos);
  EXPECT_EQ(text.find(bad.substr(bad.size() - 20)), std::string::npos);
}

// A socket's upgrade waits in its account's line, not in its address's: an
// anonymous request of the same address that holds the address's one place
// does not hold it up.
std::atomic<bool> g_holding{false}, g_release{false};

struct HoldUntilReleased {
  boost::asio::awaitable<http::Response> operator()(const app::AppState&) const {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    g_holding = true;
    for (int i = 0; i < 1000 && !g_release; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return http::Response::text(200, "released");
  }
};

TEST(GatewayTurns, AnUpgradeTakesItsAccountsTurnNotItsAddresss) {
  World w(
      [](config::Config& c) {
        c.http_turns_per_client = 1;
        c.http_turn_queue_per_client = 0;
      },
      [](const app::Groups& g) { g.pub.get("/hold", HoldUntilReleased{}); });
  auto ann = w.user("ann");
  g_release = false;
  std::thread held([&] { http_get(w.port(), "/hold", {}); });
  for (int i = 0; i < 500 && !g_holding; ++i) std::this_thread::sleep_for(10ms);
  // The address's one place is held: another anonymous request of the
  // address is refused at once.
  const int anonymous = g_holding ? http_get(w.port(), "/hold", {}).status : 0;
  WsClient c(w.port(), "/api/v1/ws/connect?token=" + w.token(ann));
  const int upgrade = c.status();
  g_release = true;
  held.join();
  ASSERT_EQ(anonymous, 429) << "the address's place was never held";
  EXPECT_EQ(upgrade, 101);
}

}  // namespace
}  // namespace davrel::test
