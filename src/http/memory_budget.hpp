#pragma once
// One budget, shared by every connection of a server, for the memory that
// clients decide how long the server holds: request bodies being read,
// answers built and not yet taken by the client, and answers still being
// built (each counted as an estimate until its size is known).
//
// Past the budget the server stops reading instead of allocating: a body's
// next bytes and a request's handler wait until the bytes fit. While
// something waits, connections that hold bytes and whose clients have taken
// nothing (and sent no held body bytes) for a while are closed, stalest
// first, so that clients which do read are served rather than queued behind
// the memory of those which do not. Waiters are served newest first: under
// such pressure the oldest waiters are the likeliest to belong to clients
// that will not read their answer either.
//
// Thread-safe: connections on every worker share one budget; each
// connection's own calls come from its own executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace davrel::http {

struct MemoryBudgetOptions {
  // The bytes held across every connection.
  std::size_t limit = 64 * 1024 * 1024;
  // What a handler counts for until its answer's size is known: a single
  // record's answer, and an answer that may be a list of any length (the
  // web layer says which, through Request::expect_large_answer). The larger
  // bounds how many list handlers run at once when nothing else is held
  // (limit / list_answer_estimate), and so the answers they build at once.
  std::size_t answer_estimate = 256 * 1024;
  std::size_t list_answer_estimate = 2 * 1024 * 1024;
  // How long a connection's client may take none of what it holds before
  // the connection may be closed to make room for a waiting request.
  std::chrono::milliseconds shed_after{1000};
};

class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
 public:
  using Clock = std::chrono::steady_clock;

  // What one connection holds. Dropping it gives everything back.
  class Account {
   public:
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // Bytes that are allocated already (a built answer): always counted.
    void add(std::size_t n);
    void release(std::size_t n);
    // The client took bytes of what it holds, or sent more of a body.
    void progress();
    // While paused, the connection waits on the server (a handler runs), not
    // on its client: it is not closed as stale, and its stall clock starts
    // again when it resumes. Closing it would free nothing before the
    // handler ends anyway.
    void pause();
    void resume();
    // Closed to make room; its connection is ending.
    bool shed() const;
    MemoryBudget& budget() { return *budget_; }

   private:
    friend class MemoryBudget;
    Account(std::shared_ptr<MemoryBudget> budget, boost::asio::any_io_executor executor,
            std::function<void()> close);

    std::shared_ptr<MemoryBudget> budget_;
    boost::asio::any_io_executor executor_;
    std::function<void()> close_;
    // Guarded by the budget's mutex.
    std::size_t held_ = 0;
    Clock::time_point last_progress_ = Clock::now();
    bool shed_ = false;
    int paused_ = 0;  // waits that keep its client from making progress
  };

  static std::shared_ptr<MemoryBudget> create(MemoryBudgetOptions options);

  // `close` is posted to `executor` when the connection is shed.
  std::shared_ptr<Account> open(boost::asio::any_io_executor executor, std::function<void()> close);

  // Charges n bytes to the account when they fit now.
  bool try_reserve(Account& account, std::size_t n);
  // Charges n bytes to the account, waiting until they fit. False when the
  // deadline passed first or the account was shed meanwhile (then nothing
  // is charged). Must be awaited on the account's executor.
  // `pauses_client`: the connection can make no progress while it waits (it
  // reads nothing more), so it is not closed as stale meanwhile and its
  // stall clock starts again afterwards.
  boost::asio::awaitable<bool> reserve(std::shared_ptr<Account> account, std::size_t n,
                                       Clock::time_point deadline, bool pauses_client);

  std::size_t used() const;
  std::size_t limit() const { return options_.limit; }
  std::size_t answer_estimate() const { return options_.answer_estimate; }
  std::size_t list_answer_estimate() const { return options_.list_answer_estimate; }
  // Connections closed to make room since the server started.
  std::size_t shed_count() const;

 private:
  struct Waiter;
  explicit MemoryBudget(MemoryBudgetOptions options) : options_(options) {}

  bool fits_locked(std::size_t n) const { return used_ == 0 || used_ + n <= options_.limit; }
  void grant_locked();
  // Closes stale accounts until what they hold would let `need` more fit.
  void shed_locked(std::size_t need);

  MemoryBudgetOptions options_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::size_t shed_count_ = 0;
  std::vector<Account*> accounts_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace davrel::http
