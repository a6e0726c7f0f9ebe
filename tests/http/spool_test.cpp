// The spool: whom it closes when full (or when the disk is, or a client's
// share), what it refuses without closing anyone, that its files are never
// named, and that a process that dies leaves nothing in its directory.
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

SpoolOptions choice_options() { return {.dir = "", .limit = 0, .protected_rate = 1000}; }

// A connection of `spool` holding `n` bytes whose client takes nothing:
// the one a full spool closes. `closed` counts its closes.
struct Stalled {
  Stalled(Spool& spool, std::size_t n, std::uint64_t client = 0) : tenant(spool.tenant([this] { ++closed; }, client)) {
    auto file = store(spool, tenant, std::string(n, 's'));
    if (file) held = std::move(*file);
    tenant->report(0, 0);
  }
  int closed = 0;
  std::shared_ptr<Spool::Tenant> tenant;
  std::unique_ptr<Spool::File> held;
};

// Those whose clients took nothing of their spooled answers, or whose rate
// is not known yet, go first, however young (longest spooling first); then
// the readers, slowest to finish first; never a fast reader that would
// finish soon.
TEST(SpoolChoice, TheUnreadFirstThenTheSlowestReaders) {
  const auto o = choice_options();
  const auto unknown = Spool::kUnknown;
  std::vector<C> c{
      {.stored = 100, .remaining = 100, .rate = 10, .took = 50, .age = 10s},     // reads, 10 s left
      {.stored = 100, .remaining = 90, .rate = 5, .took = 0, .age = 10s},        // took nothing
      {.stored = 100, .remaining = 100, .rate = 1, .took = 5, .age = 10s},       // reads, 100 s left
      {.stored = 500, .remaining = 500, .rate = unknown, .age = 1ms},            // not measured yet
      {.stored = 500, .remaining = 500, .rate = 1000, .took = 900, .age = 60s},  // fast enough
  };
  EXPECT_EQ(Spool::choose(c, 1, o), (std::vector<std::size_t>{1}));
  EXPECT_EQ(Spool::choose(c, 150, o), (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(Spool::choose(c, 650, o), (std::vector<std::size_t>{1, 3, 2}));
  // Not enough can go: all that may, and no more.
  EXPECT_EQ(Spool::choose(c, 10'000, o), (std::vector<std::size_t>{1, 3, 2, 0}));
  EXPECT_TRUE(Spool::choose(c, 0, o).empty());
  // Unread for as long: the one holding more goes first.
  std::vector<C> tie{{.stored = 10, .remaining = 10, .rate = 0, .age = 5s},
                     {.stored = 30, .remaining = 30, .rate = 0, .age = 5s}};
  EXPECT_EQ(Spool::choose(tie, 1, o), (std::vector<std::size_t>{1}));
  // One holding an empty file frees no bytes: left alone for bytes,
  // closed for a file.
  std::vector<C> empty{{.stored = 0, .remaining = 0, .rate = unknown, .age = 9s, .files = 1},
                       {.stored = 10, .remaining = 10, .rate = 0, .age = 1s, .files = 1}};
  EXPECT_EQ(Spool::choose(empty, 5, o), (std::vector<std::size_t>{1}));
  EXPECT_EQ(Spool::choose(empty, 0, o, 1), (std::vector<std::size_t>{0}));
}

// A fast reader is protected only while it would finish soon: one that
// would hold its bytes for minutes is judged by its time to finish like any
// other, and goes before a slower reader of a short answer.
TEST(SpoolChoice, AFastReaderOfALongAnswerIsJudgedByItsTimeToFinish) {
  auto o = choice_options();
  o.protected_finish = 120s;
  std::vector<C> c{
      {.stored = 100, .remaining = 100, .rate = 10, .took = 1, .age = 10s},            // slow, 10 s left
      {.stored = 500'000, .remaining = 500'000, .rate = 1000, .took = 1, .age = 10s},  // fast, 500 s left
      {.stored = 60'000, .remaining = 60'000, .rate = 1000, .took = 1, .age = 10s},    // fast, 60 s left: protected
  };
  EXPECT_EQ(Spool::choose(c, 1, o), (std::vector<std::size_t>{1}));
  EXPECT_EQ(Spool::choose(c, 10'000'000, o), (std::vector<std::size_t>{1, 0}));
  // Files are needed as well as bytes: enough tenants go for both.
  std::vector<C> files{{.stored = 10, .remaining = 10, .rate = 0, .age = 5s, .files = 1},
                       {.stored = 30, .remaining = 30, .rate = 0, .age = 5s, .files = 1},
                       {.stored = 5, .remaining = 5, .rate = 1, .took = 1, .age = 5s, .files = 3}};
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
                            .client_share = 1,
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
  // the next closes the stalled one although bytes are left, and takes the
  // file it gives back at once.
  auto third = (*spool)->tenant([] { ADD_FAILURE() << "the asking connection was closed"; });
  auto one = store(**spool, third, std::string(10, 'd'));
  ASSERT_TRUE(one);
  EXPECT_EQ((*spool)->files(), 4u);
  // Both read fast enough to finish soon: never closed.
  for (const auto& t : {other, third}) t->report(1 << 20, 1 << 20);
  auto fifth = (*spool)->tenant([] { ADD_FAILURE() << "the asking connection was closed"; });
  auto r = store(**spool, fifth, std::string(10, 'e'));
  ASSERT_TRUE(r);
  EXPECT_EQ(stalled.closed, 1);
  fifth->report(1 << 20, 1 << 20);
  // Nobody else may be closed: the next file waits.
  auto sixth = (*spool)->tenant([] { ADD_FAILURE() << "the asking connection was closed"; });
  auto none = store(**spool, sixth, std::string(10, 'f'));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Spool::Refusal::wait);
  stalled.held.reset();
  EXPECT_EQ((*spool)->files(), 4u);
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
// measured anew: what its client took in its last spell does not make it a
// reader now, so it goes before a slow reader that is measured.
TEST(Spool, ATenantThatSpoolsAgainIsMeasuredAnew) {
  SpoolDir dir;
  auto spool = Spool::open({.dir = dir.path.string(), .limit = 1000, .now = &moved});
  ASSERT_TRUE(spool);
  int again_closed = 0;
  auto again = (*spool)->tenant([&] { ++again_closed; });
  auto first = store(**spool, again, std::string(300, 'a'));
  ASSERT_TRUE(first);
  const auto spell = again->spell();
  again->report(5000, 300);
  first->reset();  // all sent: nothing left
  int slow_closed = 0;
  auto slow = (*spool)->tenant([&] { ++slow_closed; });
  auto slow_file = store(**spool, slow, std::string(300, 's'));
  ASSERT_TRUE(slow_file);
  slow->report(1, 10);
  move_clock(10s);
  auto second = store(**spool, again, std::string(300, 'b'));
  ASSERT_TRUE(second);
  EXPECT_NE(again->spell(), spell);
  auto asking = (*spool)->tenant([] { ADD_FAILURE() << "the asking connection was closed"; });
  EXPECT_TRUE(store(**spool, asking, std::string(600, 'c')));
  EXPECT_EQ(again_closed, 1) << "judged as a reader on its last spell";
  EXPECT_EQ(slow_closed, 0);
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

// Full: a connection whose client has taken nothing of its spooled answer
// is closed before one that reads, however young it is and whether or not
// its rate is known, and the newcomer takes the room it gives back at once
// (the disk holds its bytes until its connection has closed). Once only a
// fast reader is left, nobody is closed and the piece waits.
TEST(Spool, AnUnreadConnectionIsClosedBeforeAReader) {
  SpoolDir dir;
  auto spool = Spool::open({.dir = dir.path.string(), .limit = 1000, .protected_rate = 1000});
  ASSERT_TRUE(spool);
  struct Holder {
    const char* what = "";
    std::size_t rate = 0, took = 0;
    int closed = 0;
    std::shared_ptr<Spool::Tenant> tenant;
    std::unique_ptr<Spool::File> held;
  };
  const struct {
    const char* what;
    std::size_t rate, took;
  } kinds[] = {{"slow reader", 10, 100},
               {"unread", 0, 0},
               {"not measured yet", Spool::kUnknown, 0},
               {"fast reader", 100'000, 50'000}};
  std::vector<Holder> holders(std::size(kinds));
  for (std::size_t i = 0; i < holders.size(); ++i) {
    auto& h = holders[i];
    h.what = kinds[i].what;
    h.rate = kinds[i].rate;
    h.took = kinds[i].took;
    h.tenant = (*spool)->tenant([&h] { ++h.closed; });
    auto file = store(**spool, h.tenant, std::string(250, 'h'));
    ASSERT_TRUE(file) << h.what;
    h.held = std::move(*file);
    if (h.rate != Spool::kUnknown) h.tenant->report(h.rate, h.took);
  }
  auto newcomer = (*spool)->tenant([] { ADD_FAILURE() << "the newcomer was closed"; });
  std::vector<std::unique_ptr<Spool::File>> got;
  auto closed = [&] {
    std::vector<int> out;
    for (const auto& h : holders) out.push_back(h.closed);
    return out;
  };
  const std::vector<std::vector<int>> after{{0, 1, 0, 0}, {0, 1, 1, 0}, {1, 1, 1, 0}};
  for (std::size_t i = 0; i < after.size(); ++i) {
    auto r = store(**spool, newcomer, std::string(200, 'n'));
    ASSERT_TRUE(r) << "piece " << i;
    got.push_back(std::move(*r));
    EXPECT_EQ(closed(), after[i]) << "piece " << i;
  }
  EXPECT_EQ((*spool)->used(), 1600u) << "the closed connections' files are still there";
  auto r = store(**spool, newcomer, std::string(200, 'n'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Spool::Refusal::wait);
  EXPECT_EQ(closed(), after.back());
  for (auto& h : holders)
    if (h.closed) h.held.reset();
  EXPECT_EQ((*spool)->used(), 850u);
  EXPECT_EQ((*spool)->closed_count(), 3u);
}

// A list's piece (which cannot wait: its database connection is held)
// whose client has not shown that it reads (it took too little before it
// spooled, and no rate of its own shows otherwise) gets free room only: in
// a spool full of answers nobody reads it is refused and closes none of
// them, so each of a crowd of such clients costs a refusal, not a spooled
// answer. An answer that may wait, one whose client took answers, or one
// whose own rate shows it reads closes the unread as before.
TEST(Spool, AnUnprovenListTakesOnlyFreeRoom) {
  SpoolDir dir;
  auto spool = Spool::open({.dir = dir.path.string(), .limit = 1000, .protected_rate = 1000});
  ASSERT_TRUE(spool);
  Stalled a(**spool, 400), b(**spool, 400), c(**spool, 200);
  auto unproven = (*spool)->tenant([] { ADD_FAILURE() << "the asking connection was closed"; }, 7, false);
  auto r = store(**spool, unproven, std::string(100, 'u'), /*at_once=*/true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Spool::Refusal::wait);
  EXPECT_EQ(a.closed + b.closed + c.closed, 0) << "an unproven list closed another for room";

  // The same client's answer that may wait closes the longest unread.
  auto whole = store(**spool, unproven, std::string(100, 'w'));
  EXPECT_TRUE(whole);
  EXPECT_EQ(a.closed, 1);

  // A proven client's list does too.
  auto proven = (*spool)->tenant([] { ADD_FAILURE() << "the asking connection was closed"; }, 8, true);
  a.held.reset();
  auto p = store(**spool, proven, std::string(500, 'p'), /*at_once=*/true);
  EXPECT_TRUE(p) << "a client that took answers closes the unread for room";
  EXPECT_EQ(b.closed, 1);
}

// One client key holds at most its share of the spool, whatever room is
// left: past it, its own connections that read least are closed for its
// next piece, never another client's; with none of its own that may be
// closed, the piece waits. Its files are bounded the same way.
TEST(Spool, AClientHoldsAtMostItsShare) {
  SpoolDir dir;
  auto spool = Spool::open({.dir = dir.path.string(),
                            .limit = 1000,
                            .max_bytes_per_tenant = 200,
                            .max_files = 8,
                            .max_files_per_tenant = 2,
                            .client_share = 0.5});
  ASSERT_TRUE(spool);
  constexpr std::uint64_t kMany = 7, kOther = 9;
  constexpr std::size_t kFast = 100'000;  // and finishing soon: never closed
  Stalled other(**spool, 100, kOther);    // unread, and first in
  ASSERT_TRUE(other.held);
  std::vector<std::unique_ptr<Stalled>> mine;
  for (int i = 0; i < 2; ++i) {
    mine.push_back(std::make_unique<Stalled>(**spool, 200, kMany));
    ASSERT_TRUE(mine.back()->held);
  }
  auto asking = [&](std::uint64_t client) {
    return (*spool)->tenant([] { ADD_FAILURE() << "a connection that reads fast was closed"; }, client);
  };
  // 400 of its 500 bytes: the next 200 close one of its own.
  auto reader = asking(kMany);
  auto piece = store(**spool, reader, std::string(200, 'r'));
  ASSERT_TRUE(piece);
  reader->report(kFast, 1000);
  EXPECT_EQ(mine[0]->closed, 1);
  EXPECT_EQ(mine[1]->closed, 0);
  EXPECT_EQ(other.closed, 0) << "another client was closed for a client past its share";
  mine[0]->held.reset();
  // Its files: 4 of the 8. The fifth closes its other unread connection.
  std::vector<std::shared_ptr<Spool::Tenant>> small;
  std::vector<std::unique_ptr<Spool::File>> small_files;
  for (int i = 0; i < 3; ++i) {
    small.push_back(asking(kMany));
    auto f = store(**spool, small.back(), std::string(10, 's'));
    ASSERT_TRUE(f) << i;
    small_files.push_back(std::move(*f));
    small.back()->report(kFast, 1000);
  }
  EXPECT_EQ(mine[1]->closed, 1);
  mine[1]->held.reset();
  // Only fast readers of its own left: a fifth file waits, and so do bytes
  // past its share, though the spool has room for both and another
  // client's connection takes nothing.
  auto late = asking(kMany);
  auto fifth = store(**spool, late, std::string(10, 'l'));
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error(), Spool::Refusal::wait);
  small_files.clear();
  auto bigger = store(**spool, late, std::string(200, 'l'));
  ASSERT_TRUE(bigger);
  late->report(kFast, 1000);
  auto past = store(**spool, asking(kMany), std::string(150, 'p'));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), Spool::Refusal::wait);
  EXPECT_EQ(other.closed, 0);
  // Another client still finds room.
  EXPECT_TRUE(store(**spool, asking(kOther), std::string(200, 'f')));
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
  auto spool = Spool::open({.dir = dir.path.string(), .limit = 800, .max_bytes_per_tenant = 600, .client_share = 1});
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

  {
    auto r = (*file)->append(std::string(301, 'x'));
    ASSERT_FALSE(r) << "past what a connection may hold";
    EXPECT_EQ(r.error(), Spool::Refusal::too_large);
    EXPECT_EQ(stalled.closed, 0);
    EXPECT_EQ((*file)->size(), 300u);
    EXPECT_EQ((*spool)->used(), 600u);
  }
  // Past the spool's bytes: the stalled one is closed for it, and its room
  // taken at once.
  ASSERT_TRUE((*file)->append(std::string(250, 'c')));
  EXPECT_EQ(stalled.closed, 1);
  EXPECT_EQ((*spool)->used(), 850u);
  stalled.held.reset();
  EXPECT_EQ((*spool)->used(), 550u);
  {
    // The disk is full before the bound: refused, the file as it was.
    FileSizeLimit small(512);
    auto r = (*file)->append(std::string(40, 'd'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Spool::Refusal::wait);
    EXPECT_EQ((*file)->size(), 550u);
  }
  ASSERT_TRUE((*file)->append(std::string(40, 'd')));
  EXPECT_EQ((*spool)->used(), 590u);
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
