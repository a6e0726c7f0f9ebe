// Which handlers count as large answers in the server's memory budget, and
// the router asking for room before such a handler runs, as large as the
// route's largest answer lately.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "web/harness.hpp"

using namespace webtest;

namespace {

struct Item {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Item, (), (name))
struct Page {
  std::vector<Item> items;
  int64_t total = 0;
};
BOOST_DESCRIBE_STRUCT(Page, (), (items, total))
struct Wrapper {
  std::optional<Page> page;
};
BOOST_DESCRIBE_STRUCT(Wrapper, (), (page))
struct Omitting {
  davrel::json::Omittable<std::vector<Item>> items;
};
BOOST_DESCRIBE_STRUCT(Omitting, (), (items))

static_assert(!web::may_answer_large<AppResult<Item>>());
static_assert(!web::may_answer_large<AppResult<void>>());
static_assert(!web::may_answer_large<web::Created<Item>>());
static_assert(!web::may_answer_large<web::MessageResponse>());
static_assert(web::may_answer_large<AppResult<std::vector<Item>>>());
static_assert(web::may_answer_large<AppResult<Page>>());
static_assert(web::may_answer_large<Wrapper>());
static_assert(web::may_answer_large<Omitting>());
static_assert(web::may_answer_large<AppResult<http::Response>>());
static_assert(web::may_answer_large<web::OneOf<Item, std::vector<Item>>>());
static_assert(!web::may_answer_large<web::WithCookie<Item>>());

awaitable<AppResult<Item>> one() { co_return Item{"one"}; }
awaitable<AppResult<Page>> many() { co_return Page{{{"a"}, {"b"}}, 2}; }
struct SizeQuery {
  int64_t n = 0;
};
BOOST_DESCRIBE_STRUCT(SizeQuery, (), (n))
awaitable<AppResult<std::vector<Item>>> sized(web::Query<SizeQuery> q) {
  std::vector<Item> items;
  items.push_back(Item{std::string(static_cast<std::size_t>(q->n), 'x')});
  co_return items;
}

http::Service small_service() {
  web::Router<TestState> router(TestState{});
  router.group("public")
      .get("/one", DAVREL_HANDLER(one))
      .get("/many", DAVREL_HANDLER(many))
      .get("/sized", DAVREL_HANDLER(sized));
  return std::move(router).build({});
}

// The request's hook, counting its calls, keeping what it was asked for and
// answering `room`.
void hook(http::Request& req, std::atomic<int>& calls, bool room,
          std::optional<std::size_t>* asked = nullptr) {
  req.reserve_answer = [&calls, room, asked](std::optional<std::size_t> bytes) -> awaitable<bool> {
    ++calls;
    if (asked != nullptr) *asked = bytes;
    co_return room;
  };
}

TEST(AnswerSize, ListHandlersAskForRoomFirstAndDoNotRunWithoutIt) {
  const auto service = small_service();
  std::atomic<int> calls{0};

  auto r1 = request("GET", "/one");
  hook(r1, calls, false);
  auto a1 = call(service, std::move(r1));
  EXPECT_EQ(a1.status, 200);
  EXPECT_EQ(calls.load(), 0) << "a single record asked for a list's room";

  auto r2 = request("GET", "/many");
  hook(r2, calls, true);
  auto a2 = call(service, std::move(r2));
  EXPECT_EQ(a2.status, 200);
  EXPECT_NE(a2.body.find("\"total\":2"), std::string::npos) << a2.body;
  EXPECT_EQ(calls.load(), 1);

  auto r3 = request("GET", "/many");
  hook(r3, calls, false);
  auto a3 = call(service, std::move(r3));
  EXPECT_EQ(a3.status, 503);
  EXPECT_EQ(a3.body, "");
  EXPECT_EQ(calls.load(), 2);
}

// A route that built a large answer asks for that much room for its next
// handler, whatever that one's parameters: the room exists before the
// answer does. Before any answer it knows nothing.
TEST(AnswerSize, TheNextHandlerAsksForTheRoutesLargestAnswerLately) {
  const auto service = small_service();
  std::atomic<int> calls{0};
  std::optional<std::size_t> asked = 1;
  auto ask = [&](std::string target) {
    auto r = request("GET", std::move(target));
    hook(r, calls, true, &asked);
    return call(service, std::move(r));
  };
  EXPECT_EQ(ask("/sized?n=10").status, 200);
  EXPECT_EQ(asked, std::nullopt);
  auto big = ask("/sized?n=3000000");
  EXPECT_EQ(big.status, 200);
  ASSERT_TRUE(asked.has_value());
  EXPECT_LT(*asked, 100u);
  EXPECT_EQ(ask("/sized?n=10").status, 200);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(*asked, big.body.size());
}

TEST(AnswerSize, TheLargestIsForgottenAfterTwoQuietWindows) {
  using Clock = web::AnswerSizes::Clock;
  web::AnswerSizes sizes;
  const auto t0 = Clock::now();
  EXPECT_EQ(sizes.estimate(t0), std::nullopt);
  sizes.observe(5000, t0);
  sizes.observe(10, t0);
  EXPECT_EQ(sizes.estimate(t0), 5000u);
  // Kept through the next window, while smaller answers come.
  const auto w = web::AnswerSizes::kWindow;
  sizes.observe(10, t0 + w + std::chrono::seconds(1));
  EXPECT_EQ(sizes.estimate(t0 + w + std::chrono::seconds(2)), 5000u);
  sizes.observe(10, t0 + 2 * w + std::chrono::seconds(2));
  EXPECT_EQ(sizes.estimate(t0 + 2 * w + std::chrono::seconds(3)), 10u);
  EXPECT_EQ(sizes.estimate(t0 + 5 * w), std::nullopt);
}

}  // namespace
