// Passing a failed step's error on from a coroutine.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "pg/error.hpp"
#include "support/run.hpp"

using boost::asio::awaitable;
using davrel::AppError;
using davrel::AppResult;

namespace {

// Each step records that it ran and fails when it is the failing one.
awaitable<AppResult<int>> app_step(int n, int failing, std::vector<int>& ran) {
  // Recorded before the failure check, so a failing step is in the list too: failing at 2 leaves
  // {1, 2}.
  ran.push_back(n);
  if (n == failing) co_return davrel::err(AppError::conflict("step " + std::to_string(n)));
  co_return n * 10;
}

awaitable<davrel::Result<void, davrel::pg::Error>> db_step(int n, int failing, std::vector<int>& ran) {
  ran.push_back(n);
  if (n == failing) co_return davrel::unexpected(davrel::pg::Error::make(davrel::pg::Error::Kind::server, "step 2"));
  co_return davrel::Result<void, davrel::pg::Error>{};
}

// Mixes both error types: a failed step ends the coroutine with its error, and the database error
// becomes an AppError on the way out. With failing at 0 no step number matches, so the result is
// 10 + 30 = 40.
awaitable<AppResult<int>> chain(int failing, std::vector<int>& ran) {
  DAVREL_CO_TRY_BIND(first, co_await app_step(1, failing, ran));
  DAVREL_CO_TRY(co_await db_step(2, failing, ran));
  DAVREL_CO_TRY_BIND(third, co_await app_step(3, failing, ran));
  co_return *first + *third;
}

}  // namespace

TEST(CoTry, AFailedStepAnswersItsErrorAndNothingAfterItRuns) {
  boost::asio::io_context io;
  struct Case {
    int failing;
    std::vector<int> ran;
    int status;  // 0: the chain's value
    const char* message;
  } cases[] = {
      {0, {1, 2, 3}, 0, ""},
      {1, {1}, 409, "step 1"},
      {2, {1, 2}, 500, "step 2"},
      {3, {1, 2, 3}, 409, "step 3"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, since the steps only append.
    std::vector<int> ran;
    auto r = davrel::test::block_on(io, chain(c.failing, ran));
    EXPECT_EQ(ran, c.ran) << c.failing;
    if (c.status == 0) {
      ASSERT_TRUE(r) << c.failing;
      EXPECT_EQ(*r, 40);
      // A success holds no error, so the checks below must not be reached.
      continue;
    }
    ASSERT_FALSE(r) << c.failing;
    EXPECT_EQ(r.error().status(), c.status) << c.failing;
    // The cause stays readable here even for the 500, though into_response answers such errors
    // with a fixed body.
    EXPECT_EQ(r.error().message(), c.message) << c.failing;
  }
  // A database failure passes on as itself, not re-worded.
  std::vector<int> ran;
  // Status and message alone would also match an error rebuilt from its text, so this run looks at
  // the kind that the step set.
  auto r = davrel::test::block_on(io, chain(2, ran));
  ASSERT_FALSE(r);
  // Fatal on null, because the next line dereferences the pointer.
  ASSERT_NE(r.error().db_error(), nullptr);
  EXPECT_EQ(r.error().db_error()->kind, davrel::pg::Error::Kind::server);
}
