#pragma once
// The server's stop. One Stopper is shared by everything that must end
// before the process may: the accept loop, each connection, each WebSocket
// and each background task holds a Watch on the executor it runs on. When
// the stop begins, each watch's action runs on that executor (close an idle
// connection, send GOAWAY, close a WebSocket, cancel a timer), and the task
// ends in its own time; drained() completes once every watch is gone.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace davrel {

class Stopper : public std::enable_shared_from_this<Stopper> {
  struct Entry;

 public:
  // Registration of one task that the stop waits for. Made, given its
  // action, and destroyed on the task's executor (one thread), so the action
  // never races with the task's end. An empty watch (default-constructed)
  // stands for no stop at all.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& other) noexcept = default;
    Watch& operator=(Watch&& other) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

    // What to do when the stop begins. Run at once when the stop reached
    // this watch before it had an action.
    void on_stop(std::function<void()> action);
    // The stop has begun (whether or not the action ran yet).
    bool stopping() const;

   private:
    friend class Stopper;
    Watch(std::shared_ptr<Stopper> owner, std::shared_ptr<Entry> entry)
        : owner_(std::move(owner)), entry_(std::move(entry)) {}
    void release();

    std::shared_ptr<Stopper> owner_;
    std::shared_ptr<Entry> entry_;
  };

  static std::shared_ptr<Stopper> create();

  // Any thread.
  bool stopping() const noexcept { return stopping_.load(std::memory_order_acquire); }
  // Begins the stop; only the first call does anything. Any thread.
  void stop();
  // Registers a task that runs on `ex`; any thread. A task that starts after
  // the stop began gets its action run as soon as it sets it.
  Watch watch(boost::asio::any_io_executor ex);
  // Watches not yet gone.
  std::size_t active() const;
  // Completes once the stop has begun and no watch is left. The caller's
  // executor must be single-threaded (an io_context run by one thread).
  boost::asio::awaitable<void> drained();

 private:
  Stopper() = default;
  void fire(const std::shared_ptr<Entry>& e);
  void remove(const std::shared_ptr<Entry>& e);
  void wake_waiters_locked();

  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::unordered_set<std::shared_ptr<Entry>> entries_;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace davrel
