#pragma once
// One answer's way out, over HTTP/1.1 and HTTP/2 alike: its bytes go to the
// client while it takes them promptly; once the answer's writes have waited
// for the client `spool_after` in all, the rest goes to a spool file that
// grows with everything put after it, and is sent from there as the client
// takes it (sendfile over HTTP/1.1, reads into DATA frames over HTTP/2). A
// producer thus waits for a slow client at most `spool_after`, and a
// client that reads slowly holds no memory for its answer (bounds:
// docs/bounds.md, "Answers").
#include "http/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <sys/types.h>

namespace davrel::http::detail {

class Outlet {
 public:
  using Clock = std::chrono::steady_clock;
  // Up to four pieces of bytes, put in order as they are.
  using Parts = std::array<std::string_view, 4>;

  // The protocol's side: how bytes reach its client from memory, and how
  // it learns that more are in the file.
  class Port {
   public:
    // `may_spool`: the bytes are the answer's own (a body every answer
    // shares is never spooled); without it, or without a spool, they wait
    // for the client however long it takes (io_timeout and the pace rule
    // bound that). `holder`: the connection's place in the spool, made for
    // `client` (the key whose share it counts in) when first needed.
    Port(const Shared& shared, Watchdog& watchdog, std::shared_ptr<Spool::Holder>& holder, std::uint64_t client,
         bool may_spool)
        : shared(shared),
          watchdog(watchdog),
          holder(holder),
          client(client),
          may_spool(may_spool && shared.spool != nullptr) {}
    virtual ~Port() = default;
    // Takes now, without waiting, what the client may have of `parts`,
    // removing it from them. False when the client is gone.
    virtual bool offer(Parts& parts) = 0;
    // Until more may be offered, or `until`. False when the client is gone.
    virtual boost::asio::awaitable<bool> wait(Clock::time_point until) = 0;
    // Bytes offered that are still in memory, unsent: the file begins with
    // them, and once it does (`unsent_spooled`) they are dropped.
    virtual std::string_view unsent() { return {}; }
    virtual void unsent_spooled() {}
    // `n` more bytes are in the file: send what can go now. False when the
    // client is gone.
    virtual bool spooled(std::size_t n) = 0;
    // The client closed its side, or the connection was closed or reset.
    virtual bool gone() = 0;

    const Shared& shared;
    Watchdog& watchdog;
    std::shared_ptr<Spool::Holder>& holder;
    const std::uint64_t client;
    const bool may_spool;
  };

  // Puts `parts` through `port`. `at_once`: the producer holds what others
  // wait for (a list's database connection), so no waiting for room in the
  // spool (see BodySink::put_now). False when they could not go on: the
  // client left, or the spool refused them.
  boost::asio::awaitable<bool> put(Port& port, Parts parts, bool at_once = false);

  bool spooling() const { return file_ != nullptr; }
  // Spooled bytes not sent yet.
  std::size_t unsent_in_file() const { return file_ ? file_->size() - static_cast<std::size_t>(read_at_) : 0; }
  // Reads the next spooled bytes, up to `n` (HTTP/2: into a DATA frame):
  // how many, or -1 when the file cannot be read.
  ssize_t read(std::uint8_t* buf, std::size_t n);
  // Hands the kernel what it takes now of the spooled bytes (HTTP/1.1),
  // telling `watchdog`; false when the client went away.
  bool send_file(Watchdog& watchdog);
  // The file and its room in the spool go.
  void drop_file() { file_.reset(); }

  // Why the answer could not go on, once a put failed.
  std::string_view failure() const { return failure_; }
  // The client went away (or its connection was closed): nothing to tell.
  bool client_left() const { return left_; }

 private:
  boost::asio::awaitable<bool> to_file(Port& port, Parts& parts, bool at_once);
  bool fail(std::string_view why, bool client_left = false);

  std::unique_ptr<Spool::File> file_;
  off_t read_at_ = 0;  // the file's bytes sent
  // Time the answer's writes waited for the client.
  Clock::duration waited_{};
  std::string_view failure_;
  bool left_ = false;
};

}  // namespace davrel::http::detail
