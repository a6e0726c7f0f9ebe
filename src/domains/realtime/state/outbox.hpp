#pragma once
// One socket's bounded write queue: any thread puts frames in, the socket's
// one writer coroutine takes them out in order. A frame shared by many
// sockets (a fanned-out event) is one allocation referenced by each queue.
//
// A socket whose client does not read fills its queue; once it holds more
// than `max_frames` frames or `max_bytes` bytes the queue overflows: it is
// emptied and closed, and the writer closes the socket (code 1013). Nothing
// ever waits for room.
//
// The writer must run on a single-threaded executor (one io_context thread,
// as every connection of the server does): pushes from other threads wake
// it by posting to that executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace davrel::realtime {

using Frame = std::shared_ptr<const std::string>;

struct OutboxLimits {
  std::size_t max_frames = 1024;
  std::size_t max_bytes = 16u << 20;
};

class Outbox;

// While one lives on a thread, the wake-ups of the writers that this
// thread's pushes need are gathered, and posted when it ends: one post per
// executor instead of one per socket. A fanned-out event reaches hundreds of
// sockets spread over a few workers; each post to another worker may cost
// it a wake-up. Not copyable; one per thread at a time (nesting joins the
// outer one).
class WakeBatch {
 public:
  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // The batch of this thread, if any.
  static WakeBatch* current();
  void add(boost::asio::any_io_executor ex, std::shared_ptr<Outbox> outbox);

 private:
  WakeBatch* outer_;
  std::vector<std::pair<boost::asio::any_io_executor, std::vector<std::shared_ptr<Outbox>>>> groups_;
};

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  Outbox(boost::asio::any_io_executor ex, OutboxLimits limits);

  // Any thread. False when the queue is closed, or overflowed by this frame.
  bool push(Frame frame);
  bool push(std::string frame) { return push(std::make_shared<const std::string>(std::move(frame))); }

  // The writer: the next frame, or null once the queue is closed (frames
  // still queued at a normal close are sent first).
  boost::asio::awaitable<Frame> next();
  // The writer: the next frame if one is queued already, else null; never
  // waits. Lets the writer gather what piled up into one write.
  Frame try_next();

  // Any thread; idempotent. Wakes the writer.
  void close();
  // Runs on the writer's executor once the queue overflows (the writer may
  // be stuck in a write to a client that does not read). Set before use.
  void on_overflow(std::function<void()> hook) { overflow_hook_ = std::move(hook); }
  bool overflowed() const;
  bool closed() const;

 private:
  friend class WakeBatch;
  void wake_locked();

  boost::asio::any_io_executor ex_;
  OutboxLimits limits_;
  boost::asio::steady_timer wake_;
  mutable std::mutex mu_;
  std::deque<Frame> queue_;
  std::size_t bytes_ = 0;
  bool waiting_ = false;
  bool closed_ = false;
  bool overflowed_ = false;
  std::function<void()> overflow_hook_;
};

}  // namespace davrel::realtime
