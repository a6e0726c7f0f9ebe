#pragma once
// How an HTTP/1.1 connection sends an answer's bytes: to the socket while
// the client takes them promptly, then to a spool file that grows with the
// rest, sent from there as the client takes it. A streamed answer's
// producer thus waits for a slow client at most `spool_after` in all
// (bounds: docs/bounds.md, "Answers").
#include "http/connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <sys/types.h>

namespace davrel::http::detail {

class Sender final : public BodySink {
 public:
  // `may_spool`: the bytes are the answer's own (a body every answer shares
  // is never spooled); without a spool they go to the socket however long
  // it takes (io_timeout and the pace rule bound that). `large`: more than
  // a piece may be owed (see UnsentBound). `client`: the key the answer is
  // for, whose share of the spool it takes.
  Sender(boost::asio::ip::tcp::socket& socket, Watchdog& watchdog, UnsentBound& unsent, const Shared& shared,
         bool may_spool, bool large, std::uint64_t client = 0);

  // A piece of a streamed body: a chunk of its own once `chunked()`, as it
  // is otherwise (HTTP/1.0, whose answer ends with the connection).
  boost::asio::awaitable<bool> put(std::string_view bytes) override;
  // As put, without waiting for room in the spool.
  boost::asio::awaitable<bool> put_now(std::string_view bytes) override;
  // `head` as it is, then `bytes` as `put` sends them, in one write.
  boost::asio::awaitable<bool> put_after(std::string_view head, std::string_view bytes);
  void chunked() { chunked_ = true; }
  // The last chunk when chunked, then what the spool holds of the answer.
  boost::asio::awaitable<bool> finish();

  // Why the answer could not go on, once a send failed.
  std::string_view failure() const { return failure_; }
  // The client went away (or its connection was closed): nothing to tell.
  bool client_left() const { return left_; }

  // Up to four pieces of bytes, sent in order as they are.
  using Parts = std::array<std::string_view, 4>;

 private:
  boost::asio::awaitable<bool> send(Parts parts);
  boost::asio::awaitable<bool> to_socket(Parts& parts);
  boost::asio::awaitable<bool> to_spool(Parts& parts);
  // Hands the kernel what it takes now of the spooled bytes not sent yet;
  // false when the client went away.
  bool send_spooled();
  bool fail(std::string_view why, bool client_left = false);
  // The client closed its side, or its connection was closed or reset.
  bool gone();

  boost::asio::ip::tcp::socket& socket_;
  Watchdog& watchdog_;
  UnsentBound& unsent_;
  const Shared& shared_;
  bool may_spool_;
  std::uint64_t client_;
  bool at_once_ = false;  // the piece being put may not wait for room
  bool chunked_ = false;
  bool owing_ = false;
  std::size_t proof_from_ = 0;
  // Time the socket's writes waited for the client, for this answer.
  std::chrono::steady_clock::duration waited_{};
  std::shared_ptr<Spool::Tenant> tenant_;
  std::unique_ptr<Spool::File> file_;
  off_t file_at_ = 0;  // the file's bytes handed to the kernel
  std::string_view failure_;
  bool left_ = false;
};

}  // namespace davrel::http::detail
