// List answers: whole while short, written as they are sent once long,
// with the same bytes and a length stated before the first.
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "web/reply.hpp"

namespace {

namespace web = davrel::web;
namespace json = davrel::json;

struct Item {
  std::string text;
  std::optional<std::string> note;
  std::vector<int> numbers;
};
BOOST_DESCRIBE_STRUCT(Item, (), (text, note, numbers))

std::vector<Item> items(std::size_t n, std::size_t text_bytes) {
  std::vector<Item> out;
  for (std::size_t i = 0; i < n; ++i) {
    // Escapes, multi-byte text and invalid bytes: written longer than read.
    std::string t(text_bytes, '\x01');
    t += "caf\xC3\xA9 \"q\"\n\xFF" + std::to_string(i);
    out.push_back({std::move(t), i % 2 ? std::optional<std::string>("n") : std::nullopt, {int(i), -1}});
  }
  return out;
}

TEST(ListAnswers, LongListsAreWrittenAsSentWithTheSameBytes) {
  struct Case {
    std::size_t n, text_bytes;
    bool written_as_sent;
  } cases[] = {
      {0, 0, false},
      {3, 100, false},
      // One record longer than the threshold: nothing follows it.
      {1, web::detail::kWrittenAsSentAfter, false},
      {2, web::detail::kWrittenAsSentAfter, true},
      {5000, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " records of " + std::to_string(c.text_bytes));
    const auto list = items(c.n, c.text_bytes);
    const auto expected = json::encode(list);
    auto r = web::to_response(std::vector<Item>(list));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_EQ(r.body_size(), expected.size());
    ASSERT_EQ(r.source != nullptr, c.written_as_sent);
    if (!r.source) {
      EXPECT_TRUE(r.body == expected);
      continue;
    }
    // It counts its records' memory, not its text (six times longer here).
    EXPECT_GE(r.source->held(), c.n * c.text_bytes);
    if (c.n > 100) EXPECT_LT(r.source->held(), expected.size() / 2);
    // Small pieces: the text never comes whole, and ends with the list.
    std::string got;
    for (std::string piece;; piece.clear()) {
      r.source->next(piece, 4096);
      if (piece.empty()) break;
      EXPECT_LT(piece.size(), web::detail::kWrittenAsSentAfter + 8 * c.text_bytes + 4096);
      got += piece;
    }
    EXPECT_TRUE(got == expected) << got.size() << " bytes against " << expected.size();
  }
}

TEST(ListAnswers, CreatedListsKeepTheirStatus) {
  auto r = web::to_response(web::Created{items(3000, 200)});
  EXPECT_EQ(r.status, 201);
  ASSERT_TRUE(r.source);
  r.drain_source();
  EXPECT_EQ(r.body, json::encode(items(3000, 200)));
}

}  // namespace
