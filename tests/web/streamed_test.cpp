// Lists answered as their rows arrive: a long list goes out in bounded
// pieces that make the same JSON as the whole list, a short one is one
// whole answer, and a failure after the first bytes breaks the answer (and
// is logged) while one before them is the route's error.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/io_context.hpp>
#include <boost/describe.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <sstream>

#include "openapi/derive.hpp"
#include "pg/pool.hpp"
#include "pg/typed.hpp"
#include "support/test_db.hpp"
#include "web/reply.hpp"
#include "web/streamed.hpp"

namespace davrel::web {
namespace {

namespace asio = boost::asio;
using davrel::test::block_on;

struct Item {
  std::int64_t id = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Item, (), (id, name))

// What the statement reads; the shape makes an Item of it.
struct ItemRow {
  std::int64_t id = 0;
  std::string name;
  bool shout = false;
};
BOOST_DESCRIBE_STRUCT(ItemRow, (), (id, name, shout))

static_assert(
    std::is_same_v<openapi::derive::Reply<asio::awaitable<AppResult<Streamed<Item>>>>::body, std::vector<Item>>,
    "the API document describes a streamed list as an array of its records");

Item shaped(ItemRow r) {
  if (r.shout)
    std::transform(r.name.begin(), r.name.end(), r.name.begin(), [](unsigned char c) { return std::toupper(c); });
  return Item{r.id, std::move(r.name)};
}

struct Shape {
  asio::awaitable<AppResult<std::vector<Item>>> operator()(std::vector<ItemRow>&& rows) const {
    std::vector<Item> out;
    for (auto& r : rows) out.push_back(shaped(std::move(r)));
    co_return out;
  }
};

// Takes pieces until it has taken `room` of them, then refuses.
class Pieces final : public http::BodySink {
 public:
  explicit Pieces(std::size_t room = std::numeric_limits<std::size_t>::max()) : room_(room) {}
  asio::awaitable<bool> put(std::string_view bytes) override {
    if (taken.size() >= room_) co_return false;
    taken.emplace_back(bytes);
    co_return true;
  }
  std::string joined() const {
    std::string s;
    for (const auto& p : taken) s += p;
    return s;
  }
  std::vector<std::string> taken;

 private:
  std::size_t room_;
};

std::string items_sql(int rows, const char* extra_where = "true") {
  return "SELECT g::bigint AS id, 'item number ' || g AS name, g % 3 = 0 AS shout FROM generate_series(1, " +
         std::to_string(rows) + ") g WHERE " + extra_where;
}

class StreamedListTest : public ::testing::Test {
 protected:
  StreamedListTest() : db_(false) {
    auto p = pg::Pool::create(io_.get_executor(), db_.url());
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    pool_.emplace(std::move(*p));
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return block_on(io_, std::move(aw));
  }
  // The answer for `sql`, as a handler's outcome becomes a response that
  // the router then prepares (its first rows read).
  http::Response prepared(const std::string& sql) {
    auto rows = run(pg::stream_all<ItemRow>(*pool_, sql));
    EXPECT_TRUE(rows);
    auto list = run(stream_list<Item>(std::move(*rows), Shape{}));
    EXPECT_TRUE(list);
    auto r = to_response(AppResult<Streamed<Item>>(std::move(*list)));
    if (auto prepare = std::exchange(r.prepare, nullptr)) run(prepare(r));
    return r;
  }
  // The same with its first piece read at once: an error before the first
  // byte is the outcome.
  AppResult<http::Response> answer(const std::string& sql) {
    auto rows = run(pg::stream_all<ItemRow>(*pool_, sql));
    if (!rows) return err(AppError(std::move(rows).error()));
    auto list = run(stream_list_now<Item>(std::move(*rows), Shape{}));
    if (!list) return err(std::move(list).error());
    return to_response(AppResult<Streamed<Item>>(std::move(*list)));
  }
  // The whole list read at once, as JSON.
  std::string whole(const std::string& sql) {
    auto rows = run(pg::fetch_all<ItemRow>(*pool_, sql));
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<Item> items;
    for (auto& r : *rows) items.push_back(shaped(std::move(r)));
    return json::encode(items);
  }

  asio::io_context io_;
  test::TestDatabase db_;
  std::optional<pg::Pool> pool_;
};

TEST_F(StreamedListTest, LongListGoesOutInBoundedPiecesThatMakeTheWholeList) {
  const auto sql = items_sql(20000);
  AppResult<http::Response> r = prepared(sql);
  ASSERT_TRUE(r->stream) << "a list of " << r->body.size() << " bytes answered whole";
  EXPECT_EQ(r->headers.get("content-type").value_or(""), "application/json");
  // A piece passes its bound by one record at most.
  constexpr std::size_t kRecord = 64;
  EXPECT_LE(r->body.size(), kListPiece + kRecord);
  Pieces sink;
  ASSERT_TRUE(run(r->stream(sink)));
  EXPECT_GT(sink.taken.size(), 5u);
  for (const auto& p : sink.taken) EXPECT_LE(p.size(), kListPiece + kRecord);
  EXPECT_EQ(r->body + sink.joined(), whole(sql));
  // The connection went back to the pool with the last row.
  EXPECT_EQ(pool_->status().idle, pool_->status().size);
}

// A page read whole still goes out in bounded pieces that make its JSON,
// and one that fits a piece is one answer with its length.
TEST(StreamedPage, APageGoesOutInBoundedPiecesThatMakeItsJson) {
  asio::io_context io;
  for (std::size_t n : {0, 1, 10, 2000}) {
    SCOPED_TRACE(n);
    std::vector<Item> items;
    for (std::size_t i = 0; i < n; ++i) items.push_back({static_cast<std::int64_t>(i), std::string(200, 'a' + i % 26)});
    const auto expected = json::encode(items);
    auto r = to_response(stream_page(std::move(items)));
    EXPECT_EQ(r.status, 200);
    if (expected.size() <= kListPiece) {
      EXPECT_FALSE(r.stream);
      EXPECT_EQ(r.body, expected);
      continue;
    }
    ASSERT_TRUE(r.stream) << "a page of " << r.body.size() << " bytes answered whole";
    constexpr std::size_t kRecord = 256;
    EXPECT_LE(r.body.size(), kListPiece + kRecord);
    Pieces sink;
    ASSERT_TRUE(block_on(io, r.stream(sink)));
    for (const auto& p : sink.taken) EXPECT_LE(p.size(), kListPiece + kRecord);
    EXPECT_EQ(r.body + sink.joined(), expected);
    // A sink that refuses ends the page at once.
    auto again = to_response(stream_page(std::vector<Item>(n, Item{1, std::string(200, 'x')})));
    Pieces refusing(0);
    EXPECT_FALSE(block_on(io, again.stream(refusing)));
  }
}

TEST_F(StreamedListTest, ShortListIsOneWholeAnswer) {
  for (int rows : {0, 1, 300}) {
    SCOPED_TRACE(rows);
    const auto sql = items_sql(rows);
    auto r = answer(sql);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->stream);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, whole(sql));
  }
  EXPECT_EQ(pool_->status().idle, pool_->status().size);
}

TEST_F(StreamedListTest, FailureBeforeTheFirstByteIsTheRoutesError) {
  // From the database, after rows that fit the first piece.
  const auto failing = items_sql(20000, "1 / (100 - g) IS NOT NULL");
  auto r = answer(failing);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().db_error(), nullptr);
  EXPECT_EQ(r.error().db_error()->sqlstate, "22012");
  // Prepared by the router, it is the route's error answer.
  auto answered = prepared(failing);
  EXPECT_EQ(answered.status, 500);
  EXPECT_EQ(answered.body, R"({"error":"Internal server error"})");
  EXPECT_FALSE(answered.stream);
  // From the shape, on the first batch.
  auto rows = run(pg::stream_all<ItemRow>(*pool_, items_sql(20000)));
  ASSERT_TRUE(rows) << rows.error().message;
  auto refused = [](std::vector<ItemRow>&&) -> asio::awaitable<AppResult<std::vector<Item>>> {
    co_return err(AppError::not_found("Vantle not found"));
  };
  auto list = run(stream_list_now<Item>(std::move(*rows), refused));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().status(), 404);
  // The abandoned statement's connection comes back to the pool once its
  // statement is cancelled: kept, not closed.
  ASSERT_EQ(pool_->status().size, 1);
  for (int i = 0; i < 200 && pool_->status().idle != 1; ++i) io_.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool_->status().size, 1);
  EXPECT_EQ(pool_->status().idle, 1);
}

// A list whose answer is never prepared (the answer to HEAD) runs no
// statement and takes no connection.
TEST_F(StreamedListTest, AnAnswerNeverPreparedRunsNothing) {
  {
    auto rows = run(pg::stream_all<ItemRow>(*pool_, items_sql(20000, "1 / 0 = 1")));
    ASSERT_TRUE(rows);
    auto list = run(stream_list<Item>(std::move(*rows), Shape{}));
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->response.prepare);
    EXPECT_TRUE(list->response.body.empty());
  }
  io_.restart();
  io_.poll();
  EXPECT_EQ(pool_->status().size, 0);
}

TEST_F(StreamedListTest, FailureAfterTheFirstBytesBreaksTheAnswerAndIsLogged) {
  std::ostringstream logged;
  auto log_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
  log_sink->set_pattern("%l %n: %v");
  auto log = logging::get("davrel_server::error");
  log->sinks().push_back(log_sink);
  // Row 15000 fails, well after the first piece.
  auto r = answer(items_sql(20000, "1 / (15000 - g) IS NOT NULL"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->stream);
  Pieces sink;
  EXPECT_FALSE(run(r->stream(sink)));
  logging::flush();
  log->sinks().pop_back();
  const auto sent = r->body + sink.joined();
  EXPECT_NE(sent.back(), ']');
  EXPECT_TRUE(whole(items_sql(14999)).starts_with(sent.substr(0, sent.rfind('}') + 1)));
  const auto text = logged.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("error davrel_server::error: "), std::string::npos) << text;
  EXPECT_NE(text.find("division by zero"), std::string::npos) << text;
  // A statement's error leaves its connection fit for use.
  EXPECT_EQ(pool_->status().idle, pool_->status().size);
}

// A piece its sink refuses ends the answer at once, and the statement is
// abandoned while the response still exists: its connection, the same
// backend, is back in the pool fit for use rather than closed.
TEST_F(StreamedListTest, RefusedPieceEndsTheAnswerAndGivesItsConnectionBack) {
  const auto backend = [&] { return *run(pool_->query_one("SELECT pg_backend_pid()::bigint"))->get<std::int64_t>(0); };
  const auto before = backend();
  auto r = answer(items_sql(200000));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->stream);
  ASSERT_EQ(pool_->status().size, 1);
  Pieces sink(1);
  EXPECT_FALSE(run(r->stream(sink)));
  EXPECT_EQ(sink.taken.size(), 1u);
  EXPECT_EQ(backend(), before);
  EXPECT_EQ(pool_->status().size, 1);
}

}  // namespace
}  // namespace davrel::web
