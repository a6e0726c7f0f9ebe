/*
 * Shrinks vantles whose grace period has run out until their files fit the storage pool again. A
 * background loop wakes every hour and runs one pass; a pass fetches the expired periods and
 * handles them one after another. For each, the files picked by sql::kOldestFile are deleted until
 * usage fits, and only then is the period marked resolved. An error ends the pass and is logged by
 * the loop, which carries on with the next hour.
 */
#include "domains/files/grace_enforcer.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/describe.hpp>

#include <chrono>
#include <vector>

#include "common/logging.hpp"
#include "domains/files/sql.hpp"
#include "domains/files/storage_pool.hpp"
#include "domains/files/store.hpp"
#include "domains/ids.hpp"
#include "pg/typed.hpp"

namespace davrel::files::grace_period {
namespace {

using PassResult = Result<void, std::string>;

struct ExpiredPeriod {
  Uuid id;
  VantleId vantle_id;
};
// Boost.Describe knows only the members listed here, so a field added to the struct has to be
// added to this list too.
BOOST_DESCRIBE_STRUCT(ExpiredPeriod, (), (id, vantle_id))

struct OldestFile {
  FileId id;
  std::string storage_key;
  std::int64_t size_bytes = 0;
  VantleId vantle_id;
};
BOOST_DESCRIBE_STRUCT(OldestFile, (), (id, storage_key, size_bytes, vantle_id))

std::shared_ptr<spdlog::logger> log() { return logging::get("davrel_server::storage::grace"); }

boost::asio::awaitable<PassResult> enforce_one(const pg::Pool& db, const objectstore::SeaweedClient& seaweed,
                                               const ExpiredPeriod& period) {
  const VantleId vantle = period.vantle_id;
  log()->warn("Enforcing expired grace period for vantle {}", vantle.to_string());
  auto pool_bytes = co_await storage_pool::get_vantle_pool(db, vantle);
  if (!pool_bytes) co_return unexpected(pool_bytes.error().message);
  auto used_now = co_await storage_pool::get_vantle_used(db, vantle);
  if (!used_now) co_return unexpected(used_now.error().message);
  // A local running figure, read once and lowered as files go. With a pool of 100 and 150 used,
  // removing files of 30 and 40 bytes takes it to 120 and then 80, where the loop stops.
  std::int64_t used = *used_now;
  // Passed to each query, so that a file the store would not delete is not picked again; otherwise
  // the loop could retry the same file forever.
  std::vector<Uuid> skipped;

  while (used > *pool_bytes) {
    auto file = co_await pg::fetch_opt<OldestFile>(db, sql::kOldestFile, vantle, skipped);
    if (!file) co_return unexpected(file.error().message);
    // No candidate is left, which can happen while usage is still too high if files were skipped.
    if (!*file) break;
    const OldestFile& f = **file;
    // Contents go before the row here, unlike in the delete route: if the store fails, the row and
    // its charge stay, and a later pass can try again.
    if (auto gone = co_await seaweed.delete_file(f.storage_key); !gone) {
      log()->warn("Skipping prune of file {}: {}", f.id.to_string(), gone.error());
      skipped.push_back(f.id.uuid());
      continue;
    }
    // The row and its bytes go together; a user who deleted the file
    // meanwhile has already given its bytes back, and they are not given
    // back twice.
    auto removed = co_await store::remove_file(db, vantle, f.id);
    if (!removed) co_return unexpected(removed.error().message);
    // Lowered even when the row was already gone, because whoever removed it gave the same bytes
    // back.
    used -= f.size_bytes;
    if (*removed) log()->info("Pruned file {} ({} bytes) from vantle {}", f.id.to_string(), f.size_bytes, vantle.to_string());
  }

  // A period that still does not fit is left unresolved and only reported.
  if (used <= *pool_bytes) {
    if (auto r = co_await db.execute(sql::kResolvePeriod, period.id); !r) co_return unexpected(r.error().message);
  } else {
    log()->warn("Grace period {} for vantle {} NOT resolved: usage {} still exceeds pool {} after pruning ({} files skipped)",
                period.id.to_string(), vantle.to_string(), used, *pool_bytes, skipped.size());
  }
  co_return PassResult{};
}

}  // namespace

boost::asio::awaitable<PassResult> enforce_expired_grace_periods(pg::Pool db, objectstore::SeaweedClient seaweed) {
  auto periods = co_await pg::fetch_all<ExpiredPeriod>(db, sql::kExpiredPeriods);
  if (!periods) co_return unexpected(periods.error().message);
  for (const auto& p : *periods) {
    if (auto r = co_await enforce_one(db, seaweed, p); !r) co_return r;
  }
  co_return PassResult{};
}

boost::asio::awaitable<void> run_grace_period_enforcer(pg::Pool db, objectstore::SeaweedClient seaweed,
                                                       Stopper::Watch stop) {
  log()->info("Grace period enforcer started (checking every hour)");
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  bool stopping = false;
  // The flag is needed besides the cancel: a stop that arrives during a pass finds no pending wait
  // to cancel, and the loop then ends through its condition.
  stop.on_stop([&] {
    stopping = true;
    timer.cancel();
  });
  while (!stopping) {
    // Set after the previous pass has ended, so passes do not overlap, and the first one runs an
    // hour after the start.
    timer.expires_after(std::chrono::hours(1));
    boost::system::error_code ec;
    // Cancelling the timer completes the wait with an error; redirecting it into ec keeps that
    // from being thrown out of the coroutine.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (stopping) break;
    // A pass under way is finished, not cut: its steps are each one
    // statement or one store call, and bounded.
    auto r = co_await enforce_expired_grace_periods(db, seaweed);
    if (!r) log()->error("Grace period enforcement error: {}", r.error());
  }
  log()->debug("Grace period enforcer stopped");
}

}  // namespace davrel::files::grace_period
