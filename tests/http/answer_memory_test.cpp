// The count of HTTP/2 answers in memory: what a holder's units hold goes
// back when they go, moved or not, and never twice.
#include "http/answer_memory.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace davrel::http {
namespace {

TEST(AnswerMemory, UnitsHoldWhatTheyAreSetToAndGiveItBackOnce) {
  auto memory = std::make_shared<AnswerMemory>();
  {
    auto a = memory->take(64);
    EXPECT_EQ(memory->count(), 64u);
    a.set(10);  // the handler answered: what its answer holds unframed
    EXPECT_EQ(memory->count(), 10u);
    a.set(100);
    EXPECT_EQ(memory->count(), 100u);

    AnswerMemory::Units b = std::move(a);  // the stream's units move
    EXPECT_EQ(memory->count(), 100u);
    a.set(0);  // moved from: holds nothing, gives nothing back
    EXPECT_EQ(memory->count(), 100u);

    std::optional<AnswerMemory::Units> c = memory->take(5);
    EXPECT_EQ(memory->count(), 105u);
    *c = std::move(b);  // its own 5 go back, b's 100 stay
    EXPECT_EQ(memory->count(), 100u);
    c.reset();
    EXPECT_EQ(memory->count(), 0u);
  }
  EXPECT_EQ(memory->count(), 0u);
}

}  // namespace
}  // namespace davrel::http
