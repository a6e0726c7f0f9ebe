#pragma once
// One socket's bounded write queue: any thread puts frames in, the socket's
// writer (on the socket's own single-threaded executor) takes them out in
// order, as many as fit one gathered write.
//
// A frame is a complete WebSocket frame as it goes on the wire (its header
// and its payload; a server's frames are not masked), built once and
// immutable: an event fanned out to many sockets is one allocation that
// every queue references and every writer sends from, copied by no socket.
//
// The queue is bounded by bytes only: however many small frames wait, a
// socket whose client reads is not closed for holding them. Once the bytes
// waiting pass `max_bytes`, the queue overflows: it is emptied and closed,
// and the writer closes the socket (code 1013). Nothing ever waits for room.
// A client that reads nothing at all is the writer's to judge (it closes a
// socket that takes no bytes for its window), not the queue's.
//
// Writes are paced: a writer woken to take frames less than its pace ago is
// woken again no sooner than its pace after that, so that frames arriving
// close together (every user's presence in a reconnect storm reaches every
// socket) leave in one gathered write instead of one write each. A socket
// whose events come further apart than `pace` is woken at once. The pace
// of a socket whose deferred wake-up finds more than two frames per `pace`
// waited doubles, up to `max_pace`; one that finds fewer, or a frame that
// comes after the pace has passed, sets it back to `pace`: a dense stream
// costs a write per `max_pace`, not per frame, and waits at most that long;
// a sparse or steady one is not held back. The deferred wake-ups of one
// worker share one timer.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace davrel::realtime {

// One complete, unmasked, final WebSocket text frame.
class WireFrame {
 public:
  // The frame carrying `payload` (expected to be valid UTF-8).
  static std::shared_ptr<const WireFrame> text(std::string_view payload);

  // The bytes that go on the wire: header then payload.
  std::string_view wire() const noexcept { return bytes_; }
  std::string_view payload() const noexcept { return std::string_view(bytes_).substr(header_); }
  std::size_t size() const noexcept { return bytes_.size(); }

  // Use text(); public only for make_shared.
  WireFrame(std::string bytes, std::uint8_t header) : bytes_(std::move(bytes)), header_(header) {}

 private:
  std::string bytes_;
  std::uint8_t header_;
};

using Frame = std::shared_ptr<const WireFrame>;

struct OutboxLimits {
  std::size_t max_bytes = 16u << 20;
  // The least time between one take of frames and the wake-up for the
  // next (zero: no pacing), and the most it grows to while frames keep
  // coming sooner.
  std::chrono::microseconds pace{10000};
  std::chrono::microseconds max_pace{80000};
};

class Outbox;

// The wake-ups of one worker's writers deferred to their pace, run by one
// timer: when it fires, every writer then due is woken (in turns of a
// bounded size, like the wake-ups of a batch), and it is armed again for
// the next. One per execution context, whose single thread alone uses it.
class Pacer : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit Pacer(boost::asio::execution_context& ctx);
  ~Pacer() override;

  // Wakes `outbox`'s writer at `due` or a little sooner (with the writers
  // deferred before it).
  // `gen`: the outbox's count of deferrals; a wake-up deferred again
  // sooner leaves the earlier one stale, and it is skipped.
  void defer(const boost::asio::any_io_executor& ex, std::shared_ptr<Outbox> outbox,
             std::chrono::steady_clock::time_point due, std::uint64_t gen);

  struct Deferred {
    std::chrono::steady_clock::time_point due;
    std::shared_ptr<Outbox> outbox;
    std::uint64_t gen;
  };

 private:
  void shutdown() override;
  // Arms the timer for the first writer due, unless it is armed sooner.
  void arm();
  struct Timer;
  std::unique_ptr<Timer> timer_;
  std::vector<Deferred> waiting_;  // a heap, the first due on top
};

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
  // `outbox` is woken on `ex`, whose execution context is `context`.
  void add(boost::asio::any_io_executor ex, const void* context, std::shared_ptr<Outbox> outbox);

  struct Access;

 private:
  // The writers to wake, one group per worker. Grouped by execution context,
  // not by executor: every socket's executor is its own (it carries the
  // socket's client slot), and groups of one would cost a post each and a
  // look through every group per socket.
  struct Group {
    const void* context;
    boost::asio::any_io_executor ex;  // any executor of that context
    std::vector<std::shared_ptr<Outbox>> outboxes;
  };
  WakeBatch* outer_;
  std::vector<Group> groups_;
};

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  Outbox(boost::asio::any_io_executor ex, OutboxLimits limits);

  // Any thread. False when the queue is closed, or overflowed by this frame.
  bool push(Frame frame);
  bool push(std::string_view payload) { return push(WireFrame::text(payload)); }

  struct Taken {
    std::size_t frames = 0;  // how many were appended
    bool closed = false;     // closed, and nothing is left to take
  };
  // The writer, on the executor: appends the waiting frames to `into`, in
  // order, while their bytes stay within `max_bytes` and `into` within
  // `max_frames` (at least one frame, whatever its size). When none waits
  // the writer counts as idle: the next push calls the ready hook (posted
  // to the executor), once.
  Taken take(std::vector<Frame>& into, std::size_t max_bytes, std::size_t max_frames);

  // On the executor: the socket's client has sent something, and may be
  // waiting for what answers it: the pace is the least again, and a
  // wake-up deferred further is brought forward to it.
  void hurry();

  // Runs on the executor when frames (or the close) arrive for an idle
  // writer. Set before the first take().
  void on_ready(std::function<void()> hook) { ready_hook_ = std::move(hook); }

  // Any thread; idempotent. Wakes the writer; frames still queued at a
  // normal close are sent first.
  void close();
  // Runs on the writer's executor once the queue overflows (the writer may
  // be stuck in a write to a client that does not read). Set before use.
  void on_overflow(std::function<void()> hook) { overflow_hook_ = std::move(hook); }
  bool overflowed() const;
  bool closed() const;
  // The bytes waiting (not yet taken by the writer).
  std::size_t bytes() const;
  const OutboxLimits& limits() const noexcept { return limits_; }

 private:
  friend class WakeBatch;
  friend struct WakeBatch::Access;
  friend class Pacer;
  void wake_locked();
  // On the executor: runs the ready hook, or defers it to the pace.
  void ready();
  // On the executor: runs the ready hook of a wake-up deferred to the pace.
  void run_paced();
  void run_ready_hook() const {
    if (ready_hook_) ready_hook_();
  }

  boost::asio::any_io_executor ex_;
  const void* context_;  // ex_'s execution context (its worker)
  OutboxLimits limits_;
  Pacer* pacer_ = nullptr;  // the worker's, when pacing
  // When the writer was last woken to take frames (on the executor only).
  std::chrono::steady_clock::time_point last_take_{};
  // The pace now: from limits_.pace up to limits_.max_pace; whether a
  // wake-up is deferred, and the count of deferrals (the executor only).
  std::chrono::microseconds pace_;
  bool deferred_ = false;
  std::uint64_t defer_gen_ = 0;
  mutable std::mutex mu_;
  std::deque<Frame> queue_;
  std::size_t bytes_ = 0;
  bool idle_ = false;  // the writer found nothing and waits for the ready hook
  bool closed_ = false;
  bool overflowed_ = false;
  std::function<void()> ready_hook_;
  std::function<void()> overflow_hook_;
};

}  // namespace davrel::realtime
