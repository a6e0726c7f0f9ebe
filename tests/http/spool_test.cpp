// The spool: whom it closes when full (or when the disk is), what it refuses
// without closing anyone, that its files are never named, and that a
// process that dies leaves nothing in its directory.
#include "http/spool.hpp"

#include "server_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace davrel::http {
namespace {
using testing::store;

using namespace std::chrono_literals;
using C = Spool::Candidate;

SpoolOptions choice_options() { return {.dir = "", .limit = 0, .protected_rate = 1000, .young = 3s}; }

// A connection of `spool` holding `n` bytes whose client takes nothing:
// the one a full spool closes. `closed` counts its closes.
struct Stalled {
  Stalled(Spool& spool, std::size_t n) : tenant(spool.tenant([this] { ++closed; })) {
    auto file = store(spool, tenant, std::string(n, 's'));
    if (file) held = std::move(*file);
    tenant->report_rate(0);
  }
  int closed = 0;
  std::shared_ptr<Spool::Tenant> tenant;
  std::unique_ptr<Spool::File> held;
};

TEST(SpoolChoice, SlowestToFinishFirstAndNeverTheYoungOrTheFast) {
  const auto o = choice_options();
  std::vector<C> c{
      {.stored = 100, .remaining = 100, .rate = 10, .age = 10s},   // 10 s left
      {.stored = 100, .remaining = 90, .rate = 0, .age = 10s},     // never finishes
      {.stored = 100, .remaining = 100, .rate = 1, .age = 10s},    // 100 s left
      {.stored = 500, .remaining = 500, .rate = 0, .age = 1s},     // young
      {.stored = 500, .remaining = 500, .rate = 1000, .age = 60s}, // fast enough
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

// A fast reader is protected only while it would finish soon: one that
// would hold its bytes for minutes is judged by its time to finish like any
// other, and goes before a slower reader of a short answer.
TEST(SpoolChoice, AFastReaderOfALongAnswerIsJudgedByItsTimeToFinish) {
  auto o = choice_options();
  o.protected_finish = 120s;
  std::vector<C> c{
      {.stored = 100, .remaining = 100, .rate = 10, .age = 10s},            // slow, 10 s left
      {.stored = 500'000, .remaining = 500'000, .rate = 1000, .age = 10s},  // fast, 500 s left
      {.stored = 60'000, .remaining = 60'000, .rate = 1000, .age = 10s},    // fast, 60 s left: protected
  };
  EXPECT_EQ(Spool::choose(c, 1, o), (std::vector<std::size_t>{1}));
  EXPECT_EQ(Spool::choose(c, 10'000'000, o), (std::vector<std::size_t>{1, 0}));
  // Files are needed as well as bytes: enough tenants go for both.
  std::vector<C> files{{.stored = 10, .remaining = 10, .rate = 0, .age = 5s, .files = 1},
                       {.stored = 30, .remaining = 30, .rate = 0, .age = 5s, .files = 1},
                       {.stored = 5, .remaining = 5, .rate = 1, .age = 5s, .files = 3}};
  EXPECT_EQ(Spool::choose(files, 0, o, 2), (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(Spool::choose(files, 1, o, 4), (std::vector<std::size_t>{1, 0, 2}));
}

using testing::FileSizeLimit;
using testing::SpoolDir;

// A clock a test moves.
std::atomic<std::chrono::steady_clock::rep> moved_ticks{std::chrono::steady_clock::now().time_since_epoch().count()};
std::chrono::steady_clock::time_point moved() {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(moved_ticks.load()));
}
void move_clock(std::chrono::steady_clock::duration d) { moved_ticks += d.count(); }

// What can never fit, or fit only as the connection's own files go, closes
// nobody: an answer larger than the spool or than one connection may hold
// is refused at once, and one past its connection's bytes or files waits.
// Reaching the bound of files in all is the spool being full.
TEST(Spool, WhatCannotFitClosesNobodyAndFilesAreBounded) {
  SpoolDir dir;
  auto spool = Spool::open({.dir = dir.path.string(),
                            .limit = 1000,
                            .max_bytes_per_tenant = 600,
                            .max_files = 4,
                            .max_files_per_tenant = 2,
                            .young = 0ms});
  ASSERT_TRUE(spool);
  Stalled stalled(**spool, 300);
  ASSERT_TRUE(stalled.held);

  auto other = (*spool)->tenant([] { ADD_FAILURE() << "the asking connection was closed"; });
  struct Case {
    const char* what;
    std::size_t n;
  } too_large[] = {{"larger than the spool", 1001}, {"larger than a connection may hold", 601}};
  for (const auto& c : too_large) {
    auto r = store(**spool, other, std::string(c.n, 'x'));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), Spool::Refusal::too_large) << c.what;
  }
  EXPECT_EQ(stalled.closed, 0);

  // Its own bytes, then its own files, are the bound: it waits for them.
  auto first = store(**spool, other, std::string(400, 'a'));
  ASSERT_TRUE(first);
  auto past_bytes = store(**spool, other, std::string(201, 'b'));
  ASSERT_FALSE(past_bytes);
  EXPECT_EQ(past_bytes.error(), Spool::Refusal::wait);
  auto second = store(**spool, other, std::string(10, 'b'));
  ASSERT_TRUE(second);
  auto past_files = store(**spool, other, std::string(10, 'c'));
  ASSERT_FALSE(past_files);
  EXPECT_EQ(past_files.error(), Spool::Refusal::wait);
  EXPECT_EQ(stalled.closed, 0);
  second->reset();
  auto third_file = store(**spool, other, std::string(10, 'c'));
  EXPECT_TRUE(third_file);
  EXPECT_EQ(stalled.closed, 0);

  // Four files in all (the stalled one's, two of `other`, and this one's):
  // the next closes the slowest although bytes are left.
  auto third = (*spool)->tenant([] { ADD_FAILURE() << "the asking connection was closed"; });
  auto one = store(**spool, third, std::string(10, 'd'));
  ASSERT_TRUE(one);
  EXPECT_EQ((*spool)->files(), 4u);
  auto fifth = (*spool)->tenant([] { ADD_FAILURE() << "the asking connection was closed"; });
  auto r = store(**spool, fifth, std::string(10, 'e'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Spool::Refusal::wait);
  EXPECT_EQ(stalled.closed, 1);
  stalled.held.reset();
  EXPECT_TRUE(store(**spool, fifth, std::string(10, 'e')));
}

// Descriptors run out at the next one the process opens, while it is held.
struct DescriptorLimit {
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  DescriptorLimit() {
    ::getrlimit(RLIMIT_NOFILE, &before);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    rlimit now = before;
    now.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &now);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &before); }
  rlimit before{};
};

// A disk that has no room before the bound (here: a limit on the size of
// the process's files), or descriptors run out, is the spool full at its
// present size: the slowest is closed, and the answer waits to try again
// rather than failing.
TEST(Spool, AFullDiskOrNoDescriptorClosesTheSlowestAsAFullSpoolDoes) {
  for (const bool descriptors : {false, true}) {
    SCOPED_TRACE(descriptors ? "no descriptor" : "a full disk");
    SpoolDir dir;
    auto spool = Spool::open({.dir = dir.path.string(), .limit = 1 << 20, .young = 0ms});
    ASSERT_TRUE(spool);
    Stalled stalled(**spool, 300);
    ASSERT_TRUE(stalled.held);
    auto reader = (*spool)->tenant([] { ADD_FAILURE() << "the asking connection was closed"; });
    {
      std::optional<FileSizeLimit> small;
      std::optional<DescriptorLimit> few;
      if (descriptors)
        few.emplace();
      else
        small.emplace(4096);
      auto r = store(**spool, reader, std::string(8192, 'r'));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Spool::Refusal::wait);
      EXPECT_EQ(stalled.closed, 1);
      EXPECT_EQ((*spool)->used(), 300u);
      EXPECT_EQ((*spool)->files(), 1u);
    }
    stalled.held.reset();
    EXPECT_TRUE(store(**spool, reader, std::string(8192, 'r')));
  }
}

// A connection that spools again after it had nothing left in the spool is
// young again, and its rate untold: it is not judged at once on a measure
// of its last spell.
TEST(Spool, ATenantThatSpoolsAgainIsMeasuredAnew) {
  SpoolDir dir;
  auto spool = Spool::open({.dir = dir.path.string(), .limit = 1000, .young = 1s, .now = &moved});
  ASSERT_TRUE(spool);
  int closed = 0;
  auto again = (*spool)->tenant([&] { ++closed; });
  auto first = store(**spool, again, std::string(600, 'a'));
  ASSERT_TRUE(first);
  const auto spell = again->spell();
  again->report_rate(0);
  first->reset();  // all sent: nothing left
  move_clock(10s);
  auto second = store(**spool, again, std::string(600, 'b'));
  ASSERT_TRUE(second);
  EXPECT_NE(again->spell(), spell);
  auto asking = (*spool)->tenant([] { ADD_FAILURE() << "the asking connection was closed"; });
  ASSERT_FALSE(store(**spool, asking, std::string(600, 'c')));
  EXPECT_EQ(closed, 0) << "judged on its last spell";
  // Past `young` in this spell, on a rate told in it: judged.
  move_clock(1500ms);
  again->report_rate(0);
  ASSERT_FALSE(store(**spool, asking, std::string(600, 'c')));
  EXPECT_EQ(closed, 1);
}

// Where the spool may not go: a file system in memory (the mount table
// names one, if the host has any), unlike the disk under the test's own
// directory.
TEST(Spool, AFileSystemInMemoryIsTold) {
  std::ifstream mounts("/proc/mounts");
  std::string device, point, type, rest;
  std::map<std::string, std::string> seen;  // the last mount at a point is the one seen there
  while (mounts >> device >> point >> type && std::getline(mounts, rest)) seen[point] = type;
  int checked = 0;
  for (const auto& [at, fs] : seen) {
    if (fs != "tmpfs" && fs != "ext4" && fs != "xfs" && fs != "btrfs") continue;
    ++checked;
    EXPECT_EQ(in_memory_file_system(at), fs == "tmpfs") << at;
  }
  if (checked == 0) GTEST_SKIP() << "no tmpfs or disk file system mounted here";
  EXPECT_FALSE(in_memory_file_system("/nonexistent/davrel-spool"));
}

TEST(Spool, FilesHoldTheirBytesUnnamedAndGiveTheirRoomBack) {
  SpoolDir dir;
  auto spool = Spool::open({.dir = dir.path.string(), .limit = 1000});
  ASSERT_TRUE(spool) << spool.error();
  int closed = 0;
  auto tenant = (*spool)->tenant([&] { ++closed; });
  auto file = store(**spool, tenant, std::string(600, 'x'));
  ASSERT_TRUE(file);
  EXPECT_EQ((*spool)->used(), 600u);
  EXPECT_EQ(dir.entries(), 0u);
  char back[4] = {};
  EXPECT_EQ(::pread((*file)->fd(), back, 3, 597), 3);
  EXPECT_STREQ(back, "xxx");
  // Over the bound, with nobody else to close: wait.
  auto more = store(**spool, tenant, std::string(600, 'y'));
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
  auto held = store(**spool, stalled, std::string(800, 's'));
  ASSERT_TRUE(held);
  auto reader = (*spool)->tenant([] { ADD_FAILURE() << "the newcomer was closed"; });
  // No rate told yet: it is not judged on a measure it has not had.
  ASSERT_FALSE(store(**spool, reader, std::string(500, 'r')));
  EXPECT_EQ(closed, 0);
  stalled->report_rate(0);
  auto first = store(**spool, reader, std::string(500, 'r'));
  ASSERT_FALSE(first);
  EXPECT_EQ(closed, 1);
  // Asking again while it closes closes nobody more.
  ASSERT_FALSE(store(**spool, reader, std::string(500, 'r')));
  EXPECT_EQ(closed, 1);
  held->reset();  // its connection ended
  EXPECT_TRUE(store(**spool, reader, std::string(500, 'r')));
  EXPECT_EQ((*spool)->closed_count(), 1u);
}

// Pieces waiting for room together: each, asking again while there is still
// none, has the slowest closed for its own room (one already closing counts
// as room coming back), so they are served in turn, one closing each. A
// young tenant, or one whose client is fast and would finish soon, is never
// closed for any of them: the piece with no other room waits.
TEST(Spool, PiecesWaitingTogetherAreEachServedInTurn) {
  SpoolDir dir;
  auto spool =
      Spool::open({.dir = dir.path.string(), .limit = 1500, .protected_rate = 1000, .young = 1s, .now = &moved});
  ASSERT_TRUE(spool);
  // Two stalled, one fast (0.3 s left at its rate), one young.
  constexpr int kHolders = 4;
  std::vector<int> closed(kHolders, 0);
  std::vector<std::shared_ptr<Spool::Tenant>> holders;
  std::vector<std::unique_ptr<Spool::File>> held;
  for (int i = 0; i < kHolders; ++i) {
    if (i == 3) move_clock(2s);  // the others are old enough to be judged
    holders.push_back((*spool)->tenant([&closed, i] { ++closed[i]; }));
    auto file = store(**spool, holders.back(), std::string(300, 'h'));
    ASSERT_TRUE(file);
    held.push_back(std::move(*file));
  }
  const std::size_t rates[kHolders] = {0, 0, 1000, 0};
  for (int i = 0; i < kHolders; ++i) holders[i]->report_rate(rates[i]);

  std::vector<std::shared_ptr<Spool::Tenant>> waiting;
  std::vector<std::unique_ptr<Spool::File>> got(3);
  for (int i = 0; i < 3; ++i)
    waiting.push_back((*spool)->tenant([] { ADD_FAILURE() << "a waiting answer's connection was closed"; }));
  for (int round = 0; round < 5; ++round) {
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (got[i]) continue;
      auto r = store(**spool, waiting[i], std::string(400, 'w'));
      if (r)
        got[i] = std::move(*r);
      else
        EXPECT_EQ(r.error(), Spool::Refusal::wait);
    }
    // The closed connections end, and their files go.
    for (int i = 0; i < kHolders; ++i)
      if (closed[i] != 0) held[i].reset();
  }
  EXPECT_TRUE(got[0] && got[1]);
  EXPECT_FALSE(got[2]);
  EXPECT_EQ(closed, (std::vector<int>{1, 1, 0, 0}));
  got[0].reset();
  EXPECT_TRUE(store(**spool, waiting[2], std::string(400, 'w'))) << "room came back";
}

// A file dropped half sent (its HTTP/2 stream reset) takes its own bytes
// from its tenant's counts, sent and unsent, and no more: what the tenant's
// other files sent still counts, and what it owes stays exact.
TEST(Spool, ADroppedFileTakesOnlyItsOwnBytesFromItsTenant) {
  SpoolDir dir;
  auto spool = Spool::open({.dir = dir.path.string(), .limit = 1000});
  ASSERT_TRUE(spool);
  auto tenant = (*spool)->tenant([] {});
  auto whole = store(**spool, tenant, std::string(100, 'w'));
  auto dropped = store(**spool, tenant, std::string(300, 'd'));
  ASSERT_TRUE(whole && dropped);
  (*whole)->sent(100);
  (*dropped)->sent(50);
  EXPECT_TRUE(tenant->owes());
  dropped->reset();
  EXPECT_FALSE(tenant->owes()) << "the dropped file took the progress of the other";
  EXPECT_EQ((*spool)->used(), 100u);
  auto next = store(**spool, tenant, std::string(200, 'n'));
  ASSERT_TRUE(next);
  (*next)->sent(199);
  EXPECT_TRUE(tenant->owes());
  (*next)->sent(1);
  EXPECT_FALSE(tenant->owes());
}

// A file that grows piece by piece takes its room a piece at a time, and a
// piece that finds none (past the connection's bound, the spool full, the
// disk full) is refused without changing the file, the slowest closed for
// it when the spool is full.
TEST(Spool, AGrowingFileTakesRoomPieceByPiece) {
  SpoolDir dir;
  auto spool = Spool::open({.dir = dir.path.string(), .limit = 800, .max_bytes_per_tenant = 600, .young = 0ms});
  ASSERT_TRUE(spool);
  Stalled stalled(**spool, 300);
  ASSERT_TRUE(stalled.held);

  auto tenant = (*spool)->tenant([] { ADD_FAILURE() << "the growing file's connection was closed"; });
  auto file = (*spool)->open_growing(tenant);
  ASSERT_TRUE(file);
  EXPECT_EQ((*spool)->files(), 2u);
  for (char c : {'a', 'b', 'c'}) ASSERT_TRUE((*file)->append(std::string(100, c)));
  EXPECT_EQ((*file)->size(), 300u);
  EXPECT_EQ((*spool)->used(), 600u);
  std::string back(300, '\0');
  ASSERT_EQ(::pread((*file)->fd(), back.data(), back.size(), 0), 300);
  EXPECT_EQ(back, std::string(100, 'a') + std::string(100, 'b') + std::string(100, 'c'));

  struct Case {
    const char* what;
    std::size_t n;
    Spool::Refusal refusal;
    int closed;
  } cases[] = {
      {"past what a connection may hold", 301, Spool::Refusal::too_large, 0},
      {"past the spool's bytes", 250, Spool::Refusal::wait, 1},
  };
  for (const auto& c : cases) {
    auto r = (*file)->append(std::string(c.n, 'x'));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.refusal) << c.what;
    EXPECT_EQ(stalled.closed, c.closed) << c.what;
    EXPECT_EQ((*file)->size(), 300u) << c.what;
    EXPECT_EQ((*spool)->used(), 600u) << c.what;
  }
  stalled.held.reset();
  {
    // The disk is full before the bound: refused, the file as it was.
    FileSizeLimit small(512);
    auto r = (*file)->append(std::string(250, 'd'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Spool::Refusal::wait);
    EXPECT_EQ((*file)->size(), 300u);
  }
  ASSERT_TRUE((*file)->append(std::string(250, 'd')));
  EXPECT_EQ((*spool)->used(), 550u);
  file->reset();
  EXPECT_EQ((*spool)->used(), 0u);
  EXPECT_EQ((*spool)->files(), 0u);
  EXPECT_EQ(dir.entries(), 0u);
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
    auto file = store(**spool, tenant, std::string(1 << 20, 'k'));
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
