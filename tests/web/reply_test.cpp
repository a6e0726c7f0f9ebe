// List answers that are not streamed: one whole answer, as any record.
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

// A list that is not streamed is one answer like any record, whatever its
// length: the same bytes as its JSON, with its status.
TEST(ListAnswers, ListsAreEncodedWhole) {
  for (const auto& list : {items(0, 0), items(5000, 100)}) {
    auto r = web::to_response(std::vector<Item>(list));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_FALSE(r.stream);
    EXPECT_TRUE(r.body == json::encode(list)) << r.body.size();
  }
  auto created = web::to_response(web::Created{items(3000, 200)});
  EXPECT_EQ(created.status, 201);
  EXPECT_TRUE(created.body == json::encode(items(3000, 200)));
}

}  // namespace
