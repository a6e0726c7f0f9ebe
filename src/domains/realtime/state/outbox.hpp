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

namespace davrel::realtime {

using Frame = std::shared_ptr<const std::string>;

struct OutboxLimits {
  std::size_t max_frames = 1024;
  std::size_t max_bytes = 16u << 20;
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

  // Any thread; idempotent. Wakes the writer.
  void close();
  // Runs on the writer's executor once the queue overflows (the writer may
  // be stuck in a write to a client that does not read). Set before use.
  void on_overflow(std::function<void()> hook) { overflow_hook_ = std::move(hook); }
  bool overflowed() const;
  bool closed() const;

 private:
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
