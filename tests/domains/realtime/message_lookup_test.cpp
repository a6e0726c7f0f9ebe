// The statements behind text_edit and text_delete read one message by its
// id, not every stored message, and only once they hold its lock: their
// plans against a table of many rows.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "domains/channels/sql.hpp"
#include "domains/ids.hpp"
#include "domains/realtime/sql.hpp"
#include "support/app/harness.hpp"

namespace davrel::test {
namespace {

constexpr int kMessages = 20000;
constexpr int kChannels = 40;

// Every scan node of the plan, as "node type[ index name]" for the ones
// that read `messages` or go through an index of it.
void scans(const boost::json::value& node, std::vector<std::string>& out) {
  const auto& o = node.as_object();
  const auto* rel = o.if_contains("Relation Name");
  const auto* index = o.if_contains("Index Name");
  if ((rel && rel->as_string() == "messages") || (index && index->as_string().starts_with("idx_messages"))) {
    std::string s(o.at("Node Type").as_string());
    if (index) s += " " + std::string(index->as_string());
    out.push_back(std::move(s));
  }
  if (const auto* plans = o.if_contains("Plans"))
    for (const auto& p : plans->as_array()) scans(p, out);
}

std::string summary(const std::string& explained) {
  std::vector<std::string> found;
  scans(boost::json::parse(explained).as_array().at(0).as_object().at("Plan"), found);
  std::string s;
  for (const auto& f : found) s += (s.empty() ? "" : ", ") + f;
  return s;
}

class MessageLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    h_ = std::make_unique<AppHarness>([](const app::Groups&) {});
    auto& db = h_->db();
    author_ = h_->create_user("author");
    other_ = h_->create_user("other");
    const std::string vantle = db.scalar("INSERT INTO vantles (name, slug, owner_id) VALUES ('V', 'lookup', $1) "
                                         "RETURNING id",
                                         {author_.id});
    db.exec("INSERT INTO text_vantles (vantle_id, name, position) "
            "SELECT $1, 'ch' || i, i FROM generate_series(1, $2::int) i",
            {vantle, kChannels});
    // Many channels, two authors, a month of history.
    db.exec("INSERT INTO messages (text_vantle_id, author_id, content, created_at) "
            "SELECT t.ids[1 + i % array_length(t.ids, 1)], CASE WHEN i % 2 = 0 THEN $2::uuid ELSE $3::uuid END, "
            "'message ' || i, NOW() - i * INTERVAL '2 minutes' "
            "FROM generate_series(1, $4::int) i, "
            "(SELECT array_agg(id ORDER BY position) AS ids FROM text_vantles WHERE vantle_id = $1) t",
            {vantle, author_.id, other_.id, kMessages});
    db.exec("ANALYZE messages");
    const std::string row = db.scalar(
        "SELECT id || ' ' || text_vantle_id FROM messages WHERE author_id = $1 ORDER BY created_at LIMIT 1 OFFSET 4321",
        {author_.id});
    message_ = MessageId(*Uuid::parse(row.substr(0, 36)));
    channel_ = TextVantleId(*Uuid::parse(row.substr(37)));
  }
  static void TearDownTestSuite() { h_.reset(); }

  // The statement explained through the server's own pool, its parameters
  // bound as the gateway binds them: the plan the gateway gets.
  template <class... A>
  static std::string explain(std::string_view statement, const A&... args) {
    auto row = h_->run(h_->state().db.query_one("EXPLAIN (FORMAT JSON) " + std::string(statement), args...));
    if (!row) throw std::runtime_error(row.error().display());
    return *row->template get<std::string>(0);
  }

  static inline std::unique_ptr<AppHarness> h_;
  static inline TestUser author_, other_;
  static inline MessageId message_;
  static inline TextVantleId channel_;
};

TEST_F(MessageLookup, EditAndDeleteReadTheMessageByItsIndex) {
  ASSERT_EQ(h_->db().scalar("SELECT count(*) FROM messages"), std::to_string(kMessages));
  const MessageId unknown(Uuid::random_v4());
  struct Case {
    std::string what, plan;
  };
  const std::vector<Case> cases = {
      {"author look-up, a stored id", explain(realtime::sql::kMessage, message_)},
      {"author look-up, an unknown id", explain(realtime::sql::kMessage, unknown)},
      {"edit", explain(channels::sql::kEditMessage, std::string("edited"), message_, channel_, author_.id)},
      {"edit, an unknown id", explain(channels::sql::kEditMessage, std::string("edited"), unknown, channel_,
                                      author_.id)},
      {"delete", explain(channels::sql::kDeleteMessage, message_, channel_)},
      {"delete, an unknown id", explain(channels::sql::kDeleteMessage, unknown, channel_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string s = summary(c.plan);
    EXPECT_EQ(s.find("Seq Scan"), std::string::npos) << s << "\n" << c.plan;
    // Not the channel's index either: that reads every message of the channel.
    EXPECT_EQ(s.find("idx_messages_vantle_time"), std::string::npos) << s;
    EXPECT_NE(s.find("idx_messages_id"), std::string::npos) << s;
  }
}

TEST_F(MessageLookup, GenericPlansUseTheIndexToo) {
  // After a few runs a prepared statement may be planned once for any
  // value; that plan must not scan the table either.
  auto& db = h_->db();
  db.exec("SET plan_cache_mode = force_generic_plan");
  struct Case {
    std::string what;
    std::string_view statement;
    std::string args;
  };
  const std::string m = "'" + message_.to_string() + "'";
  const std::string ch = "'" + channel_.to_string() + "'";
  const std::vector<Case> cases = {
      {"look-up", realtime::sql::kMessage, m},
      {"edit", channels::sql::kEditMessage, "'edited', " + m + ", " + ch + ", '" + author_.id.to_string() + "'"},
      {"delete", channels::sql::kDeleteMessage, m + ", " + ch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db.exec("DEALLOCATE ALL");
    db.exec("PREPARE gateway_statement AS " + std::string(c.statement));
    const std::string plan = db.scalar("EXPLAIN (FORMAT JSON) EXECUTE gateway_statement(" + c.args + ")");
    const std::string s = summary(plan);
    EXPECT_EQ(s.find("Seq Scan"), std::string::npos) << s;
    EXPECT_NE(s.find("idx_messages_id"), std::string::npos) << s;
  }
  db.exec("DEALLOCATE ALL; RESET plan_cache_mode");
}

}  // namespace
}  // namespace davrel::test
