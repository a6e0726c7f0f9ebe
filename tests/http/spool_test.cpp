// The spool: whom it closes when full, that its files are never named, and
// that a process that dies leaves nothing in its directory.
#include "http/spool.hpp"

#include "server_fixture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace davrel::http {
namespace {

using namespace std::chrono_literals;
using C = Spool::Candidate;

SpoolOptions choice_options() { return {.dir = "", .limit = 0, .protected_rate = 1000, .young = 3s}; }

TEST(SpoolChoice, SlowestToFinishFirstAndNeverTheYoungOrTheFast) {
  const auto o = choice_options();
  std::vector<C> c{
      {.stored = 100, .remaining = 100, .rate = 10, .age = 10s},   // 10 s left
      {.stored = 100, .remaining = 90, .rate = 0, .age = 10s},     // never finishes
      {.stored = 100, .remaining = 100, .rate = 1, .age = 10s},    // 100 s left
      {.stored = 500, .remaining = 500, .rate = 0, .age = 1s},     // young
      {.stored = 500, .remaining = 500, .rate = 1000, .age = 60s}, // fast enough
      {.stored = 500, .remaining = 500, .rate = 0, .age = 60s, .closing = true},
  };
  EXPECT_EQ(Spool::choose(c, 1, o), (std::vector<std::size_t>{1}));
  EXPECT_EQ(Spool::choose(c, 150, o), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(Spool::choose(c, 250, o), (std::vector<std::size_t>{1, 2, 0}));
  // Not enough can go: all that may, and no more.
  EXPECT_EQ(Spool::choose(c, 10'000, o), (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_TRUE(Spool::choose(c, 0, o).empty());
  // Equal times: the one holding more goes first.
  std::vector<C> tie{{.stored = 10, .remaining = 10, .rate = 0, .age = 5s},
                     {.stored = 30, .remaining = 30, .rate = 0, .age = 5s}};
  EXPECT_EQ(Spool::choose(tie, 1, o), (std::vector<std::size_t>{1}));
}

using testing::SpoolDir;

TEST(Spool, FilesHoldTheirBytesUnnamedAndGiveTheirRoomBack) {
  SpoolDir dir;
  auto spool = Spool::open({.dir = dir.path.string(), .limit = 1000});
  ASSERT_TRUE(spool) << spool.error();
  int closed = 0;
  auto tenant = (*spool)->tenant([&] { ++closed; });
  auto file = (*spool)->store(tenant, std::string(600, 'x'));
  ASSERT_TRUE(file);
  EXPECT_EQ((*spool)->used(), 600u);
  EXPECT_EQ(dir.entries(), 0u);
  char back[4] = {};
  EXPECT_EQ(::pread((*file)->fd(), back, 3, 597), 3);
  EXPECT_STREQ(back, "xxx");
  // Over the bound, with nobody else to close: wait.
  auto more = (*spool)->store(tenant, std::string(600, 'y'));
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), Spool::Refusal::wait);
  EXPECT_EQ(closed, 0);
  file->reset();
  EXPECT_EQ((*spool)->used(), 0u);

  // A directory that cannot take files is refused, with the reason.
  EXPECT_FALSE(Spool::open({.dir = (dir.path / "missing").string()}));
}

// Full: the tenant that takes nothing is closed for a newcomer once it is no
// longer young and its connection has told its rate, and its room counts as
// coming back until its file goes.
TEST(Spool, AFullSpoolClosesTheStalledTenant) {
  SpoolDir dir;
  auto spool = Spool::open({.dir = dir.path.string(), .limit = 1000, .young = 0ms});
  ASSERT_TRUE(spool);
  int closed = 0;
  auto stalled = (*spool)->tenant([&] { ++closed; });
  auto held = (*spool)->store(stalled, std::string(800, 's'));
  ASSERT_TRUE(held);
  auto reader = (*spool)->tenant([] { ADD_FAILURE() << "the newcomer was closed"; });
  // No rate told yet: it is not judged on a measure it has not had.
  ASSERT_FALSE((*spool)->store(reader, std::string(500, 'r')));
  EXPECT_EQ(closed, 0);
  stalled->report_rate(0);
  auto first = (*spool)->store(reader, std::string(500, 'r'));
  ASSERT_FALSE(first);
  EXPECT_EQ(closed, 1);
  // Asking again while it closes closes nobody more.
  ASSERT_FALSE((*spool)->store(reader, std::string(500, 'r')));
  EXPECT_EQ(closed, 1);
  held->reset();  // its connection ended
  EXPECT_TRUE((*spool)->store(reader, std::string(500, 'r')));
  EXPECT_EQ((*spool)->closed_count(), 1u);
}

// A file dropped half sent (its HTTP/2 stream reset) takes its own bytes
// from its tenant's counts, sent and unsent, and no more: what the tenant's
// other files sent still counts, and what it owes stays exact.
TEST(Spool, ADroppedFileTakesOnlyItsOwnBytesFromItsTenant) {
  SpoolDir dir;
  auto spool = Spool::open({.dir = dir.path.string(), .limit = 1000});
  ASSERT_TRUE(spool);
  auto tenant = (*spool)->tenant([] {});
  auto whole = (*spool)->store(tenant, std::string(100, 'w'));
  auto dropped = (*spool)->store(tenant, std::string(300, 'd'));
  ASSERT_TRUE(whole && dropped);
  (*whole)->sent(100);
  (*dropped)->sent(50);
  EXPECT_TRUE(tenant->owes());
  dropped->reset();
  EXPECT_FALSE(tenant->owes()) << "the dropped file took the progress of the other";
  EXPECT_EQ((*spool)->used(), 100u);
  auto next = (*spool)->store(tenant, std::string(200, 'n'));
  ASSERT_TRUE(next);
  (*next)->sent(199);
  EXPECT_TRUE(tenant->owes());
  (*next)->sent(1);
  EXPECT_FALSE(tenant->owes());
}

// A clock that stands still.
const std::chrono::steady_clock::time_point still_time = std::chrono::steady_clock::now();
std::chrono::steady_clock::time_point still() { return still_time; }

// Answers waiting for room together have connections closed for all of
// them at once, and one asking again is not counted twice.
TEST(Spool, EveryAnswerWaitingForRoomCounts) {
  SpoolDir dir;
  // The asks must not expire between the steps, however the test is paused.
  auto spool = Spool::open({.dir = dir.path.string(), .limit = 1000, .young = 0ms, .now = &still});
  ASSERT_TRUE(spool);
  int closed = 0;
  std::vector<std::shared_ptr<Spool::Tenant>> stalled;
  std::vector<std::unique_ptr<Spool::File>> held;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back((*spool)->tenant([&] { ++closed; }));
    stalled.back()->report_rate(0);
    auto file = (*spool)->store(stalled.back(), std::string(300, 's'));
    ASSERT_TRUE(file);
    held.push_back(std::move(*file));
  }
  auto first = (*spool)->tenant([] { ADD_FAILURE() << "a waiting answer's connection was closed"; });
  auto second = (*spool)->tenant([] { ADD_FAILURE() << "a waiting answer's connection was closed"; });
  ASSERT_FALSE((*spool)->store(first, std::string(300, 'a')));
  EXPECT_EQ(closed, 1);
  ASSERT_FALSE((*spool)->store(second, std::string(300, 'b')));
  EXPECT_EQ(closed, 2) << "the second answer waited for the room closed for the first";
  ASSERT_FALSE((*spool)->store(first, std::string(300, 'a')));
  EXPECT_EQ(closed, 2);

  held[0].reset();
  held[1].reset();
  EXPECT_TRUE((*spool)->store(first, std::string(300, 'a')));
  EXPECT_TRUE((*spool)->store(second, std::string(300, 'b')));
}

// A process killed while it spools leaves no file behind.
TEST(Spool, AKilledProcessLeavesNoFile) {
  SpoolDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto spool = Spool::open({.dir = dir.path.string()});
    if (!spool) std::_Exit(2);
    auto tenant = (*spool)->tenant([] {});
    auto file = (*spool)->store(tenant, std::string(1 << 20, 'k'));
    if (!file) std::_Exit(3);
    ::raise(SIGKILL);
    std::_Exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not spool: " << WEXITSTATUS(status);
  EXPECT_EQ(dir.entries(), 0u);
}

}  // namespace
}  // namespace davrel::http
