// Which handlers may answer a list of any length, and the router waiting
// for such a handler's turn among the answers being built before it runs
// (never for a single record, nor for a response the handler builds itself,
// such as the socket upgrade).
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
static_assert(!web::may_answer_large<AppResult<http::Response>>());
static_assert(web::may_answer_large<web::OneOf<Item, std::vector<Item>>>());
static_assert(!web::may_answer_large<web::WithCookie<Item>>());

awaitable<AppResult<Item>> one() { co_return Item{"one"}; }
awaitable<AppResult<Page>> many() { co_return Page{{{"a"}, {"b"}}, 2}; }
http::Service small_service() {
  web::Router<TestState> router(TestState{});
  router.group("public")
      .get("/one", DAVREL_HANDLER(one))
      .get("/many", DAVREL_HANDLER(many));
  return std::move(router).build({});
}

// The request's hook, counting its calls and answering `turn`.
void hook(http::Request& req, std::atomic<int>& calls, bool turn) {
  req.build_turn = [&calls, turn]() -> awaitable<bool> {
    ++calls;
    co_return turn;
  };
}

TEST(BuildTurn, ListHandlersWaitForTheirTurnAndDoNotRunWithoutIt) {
  const auto service = small_service();
  std::atomic<int> calls{0};

  auto r1 = request("GET", "/one");
  hook(r1, calls, false);
  auto a1 = call(service, std::move(r1));
  EXPECT_EQ(a1.status, 200);
  EXPECT_EQ(calls.load(), 0) << "a single record waited for a list's turn";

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

}  // namespace
