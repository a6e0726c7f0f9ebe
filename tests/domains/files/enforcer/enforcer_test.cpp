// The grace-period enforcer's pass, run directly on a prepared database
// with the object-store stand-in (and its failure switches).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <sstream>

#include "common/logging.hpp"
#include "domains/files/fixture.hpp"
#include "domains/files/grace_enforcer.hpp"

namespace davrel::test {

// Gives the shared files fixture an empty route set, because these tests call the enforcer's
// coroutines directly instead of going through HTTP. A test prepares an expired period with stored
// files and a charged total, runs a pass, and then compares the file rows, the usage, the stored
// objects and the resolved flag. LogCapture has to be alive before the pass whose lines are to be
// read.
std::function<void(const app::Groups&)> FilesTest::registrar() {
  return [](const app::Groups&) {};
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The lines of the enforcer's log target while it lives, each with its
// target, level and text.
class LogCapture {
 public:
  LogCapture()
      : log_(logging::get("davrel_server::storage::grace")),
        sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    // Logger name, level and message, which is the form the expected lines below are written in.
    sink_->set_pattern("%n %l %v");
    log_->sinks().push_back(sink_);
    // The old level is kept for the destructor; info must be let through or the "Pruned file"
    // lines would be missing.
    level_ = log_->level();
    log_->set_level(spdlog::level::info);
  }
  ~LogCapture() {
    // Removes the last sink, which is this one as long as captures end in the reverse order of
    // their start.
    log_->sinks().pop_back();
    log_->set_level(level_);
  }
  // The loggers write on a background thread: wait for it before reading.
  std::string text() {
    logging::flush();
    return out_.str();
  }

 private:
  // Declared before the sink that writes into it, so it is also destroyed after it.
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_{};
};

class Enforcer : public FilesTest {
 protected:
  struct Prepared {
    Vantle v;
    std::vector<std::string> files;  // oldest first
    // Storage keys, index for index with files.
    std::vector<std::string> keys;
    std::string period;
  };
  // Files of the given sizes (oldest first, each with a stored object),
  // `used` bytes charged, a pool of `pool`, and an expired open period.
  Prepared prepare(const std::vector<int>& sizes, std::int64_t used_bytes, std::int64_t pool) {
    auto owner = user("enf");
    Prepared p{vantle(owner), {}, {}, {}};
    set_contribution(p.v, owner, pool);
    auto fv = file_vantle(p.v);
    // Counts down by one hour per file: sizes {4, 3, 5} are 3, 2 and 1 hours old, so the list
    // order is the age order.
    int age = static_cast<int>(sizes.size());
    for (int size : sizes) {
      auto fid = h().run(h().state().seaweed.upload(std::string(size, 'd'), "f", "text/plain"));
      EXPECT_TRUE(fid) << (fid ? "" : fid.error());
      std::string key = fid ? *fid : "1,missing";
      p.files.push_back(scalar("INSERT INTO files (file_vantle_id, uploaded_by, filename, content_type, size_bytes, "
                               "storage_key, created_at) VALUES ('" + fv + "', '" + owner.id.to_string() +
                               "', 'f', 'text/plain', " + std::to_string(size) + ", '" + key + "', NOW() - INTERVAL '" +
                               std::to_string(age--) + " hours') RETURNING id"));
      p.keys.push_back(key);
    }
    // Set apart from the file sizes, so a test can charge more bytes than its files hold.
    set_used(p.v, used_bytes);
    // The overage is usage minus pool, 12 - 6 = 6 for instance, and is negative when the vantle
    // already fits. The period ended a day ago, so a pass picks it up.
    p.period = scalar("INSERT INTO storage_grace_periods (vantle_id, overage_bytes, started_at, expires_at) VALUES ('" +
                      p.v.id + "', " + std::to_string(used_bytes - pool) +
                      ", NOW() - INTERVAL '91 days', NOW() - INTERVAL '1 day') RETURNING id");
    return p;
  }
  void pass() {
    auto r = h().run(files::grace_period::enforce_expired_grace_periods(h().state().db, h().state().seaweed));
    EXPECT_TRUE(r) << (r ? "" : r.error());
  }
  bool resolved(const Prepared& p) {
    // PostgreSQL writes a true boolean as "t" in text form.
    return scalar("SELECT resolved FROM storage_grace_periods WHERE id = '" + p.period + "'") == "t";
  }
  bool exists(const std::string& file) { return scalar("SELECT COUNT(*) FROM files WHERE id = '" + file + "'") == "1"; }
};


TEST_F(Enforcer, StartsWithItsLineUnderTheStorageTargetAndEndsWhenTheServerStops) {
  LogCapture log;
  // The stop comes while the task sleeps until its first pass: it ends at
  // once, long before the bound beside it.
  auto stopper = Stopper::create();
  // The objects come in as value parameters, which the coroutine frame keeps; captures would live
  // only in the lambda object.
  auto winner = h().run([](pg::Pool db, objectstore::SeaweedClient seaweed,
                           std::shared_ptr<Stopper> stopper) -> boost::asio::awaitable<size_t> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer soon(ex, std::chrono::milliseconds(20));
    soon.async_wait([stopper](boost::system::error_code) { stopper->stop(); });
    boost::asio::steady_timer bound(ex, std::chrono::seconds(10));
    // The || operator ends with whichever side finishes first and cancels the other. Index 0 is
    // the enforcer and 1 the ten-second bound, so a task that ignored the stop would give 1.
    auto first = co_await (files::grace_period::run_grace_period_enforcer(db, seaweed, stopper->watch(ex)) ||
                           bound.async_wait(boost::asio::use_awaitable));
    co_return first.index();
  }(h().state().db, h().state().seaweed, stopper));
  EXPECT_EQ(winner, 0u);
  EXPECT_EQ(stopper->active(), 0u);
  EXPECT_THAT(log.text(),
              HasSubstr("davrel_server::storage::grace info Grace period enforcer started (checking every hour)\n"));
}

TEST_F(Enforcer, PrunesOldestFilesUntilTheVantleFitsAndResolves) {
  // 12 bytes used against a pool of 6: removing the 4-byte file leaves 8, removing the 3-byte file
  // leaves 5, which fits, so the newest file stays.
  auto p = prepare({4, 3, 5}, 12, 6);
  LogCapture log;
  pass();
  EXPECT_FALSE(exists(p.files[0]));
  EXPECT_FALSE(exists(p.files[1]));
  EXPECT_TRUE(exists(p.files[2]));
  EXPECT_EQ(used(p.v), 5);
  EXPECT_TRUE(resolved(p));
  // The stored object must go along with the row, and the surviving file must keep its own.
  EXPECT_EQ(store().get_status(store().url() + "/" + p.keys[0]), 404);
  EXPECT_EQ(store().get_status(store().url() + "/" + p.keys[2]), 200);
  auto text = log.text();
  EXPECT_THAT(text, HasSubstr("warning Enforcing expired grace period for vantle " + p.v.id));
  EXPECT_THAT(text, HasSubstr("info Pruned file " + p.files[0] + " (4 bytes) from vantle " + p.v.id));
  EXPECT_THAT(text, HasSubstr("info Pruned file " + p.files[1] + " (3 bytes) from vantle " + p.v.id));
}

TEST_F(Enforcer, StoreFailuresSkipEveryFileAndLeaveThePeriodOpen) {
  auto p = prepare({4, 3, 5}, 12, 6);
  store().set_mode(R"({"delete":"error_status"})");
  {
    LogCapture log;
    pass();
    // A file whose object could not be deleted keeps its row and its charge. The pass still goes
    // on to the next one, hence three skipped files in the log.
    for (const auto& f : p.files) EXPECT_TRUE(exists(f));
    EXPECT_EQ(used(p.v), 12);
    EXPECT_FALSE(resolved(p));
    auto text = log.text();
    EXPECT_THAT(text, HasSubstr("warning Skipping prune of file " + p.files[0] + ": SeaweedFS delete failed: "));
    EXPECT_THAT(text, HasSubstr("warning Grace period " + p.period + " for vantle " + p.v.id +
                                " NOT resolved: usage 12 still exceeds pool 6 after pruning (3 files skipped)"));
  }
  // The next pass tries again.
  store().set_mode("{}");
  // With deletes working again, the open period is picked up and ends as in the pruning test, at 5
  // bytes.
  pass();
  EXPECT_TRUE(resolved(p));
  EXPECT_EQ(used(p.v), 5);
}

TEST_F(Enforcer, AVantleThatFitsAgainIsResolvedWithoutPruning) {
  // 7 bytes in a pool of 10: the period has expired, but there is nothing to reclaim.
  auto p = prepare({4, 3}, 7, 10);
  LogCapture log;
  pass();
  EXPECT_TRUE(exists(p.files[0]));
  EXPECT_TRUE(exists(p.files[1]));
  EXPECT_TRUE(resolved(p));
  EXPECT_THAT(log.text(), HasSubstr("Enforcing expired grace period for vantle " + p.v.id));
  EXPECT_THAT(log.text(), Not(HasSubstr("Pruned")));
}

TEST_F(Enforcer, BytesNoFileHoldsLeaveThePeriodOpen) {
  // A zero-byte file goes without changing the count; the loop runs out of files.
  auto p = prepare({0, 2}, 20, 5);
  LogCapture log;
  pass();
  EXPECT_FALSE(exists(p.files[0]));
  EXPECT_FALSE(exists(p.files[1]));
  // 20 - 0 - 2 = 18, still over the pool of 5. Both files were pruned, so the log counts no
  // skipped ones although the period stays open.
  EXPECT_EQ(used(p.v), 18);
  EXPECT_FALSE(resolved(p));
  EXPECT_THAT(log.text(), HasSubstr("NOT resolved: usage 18 still exceeds pool 5 after pruning (0 files skipped)"));
}

}  // namespace
}  // namespace davrel::test
