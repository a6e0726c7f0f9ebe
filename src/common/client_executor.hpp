#pragma once
// An executor that runs work as the one it wraps does and carries the hash
// of the client the work is for, so that a shared resource deep below a
// handler (the database pool) can serve its waiting clients in turn without
// every call passing the key along. A plain number: free to copy, never
// dangling; two clients whose hashes meet share one place in line.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace davrel {

template <class Inner>
class ClientExecutor {
 public:
  ClientExecutor(Inner inner, std::uint64_t client) noexcept : inner_(std::move(inner)), client_(client) {}

  const Inner& inner() const noexcept { return inner_; }
  std::uint64_t client() const noexcept { return client_; }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }

  template <class P>
  auto query(const P& p) const noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), p)))
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> ClientExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), client_};
  }
  template <class P>
  auto prefer(const P& p) const
      -> ClientExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), client_};
  }

  friend bool operator==(const ClientExecutor& a, const ClientExecutor& b) noexcept {
    return a.client_ == b.client_ && a.inner_ == b.inner_;
  }

 private:
  Inner inner_;
  std::uint64_t client_;
};

// The executor of the server's threads, as a handler's coroutine sees it.
using ClientIoExecutor = ClientExecutor<boost::asio::io_context::executor_type>;

// The client the current work is for, when it runs on a ClientIoExecutor.
inline std::optional<std::uint64_t> client_of(const boost::asio::any_io_executor& ex) noexcept {
  if (const auto* c = ex.target<ClientIoExecutor>()) return c->client();
  return std::nullopt;
}

// `ex` on behalf of `client` when it is an io_context's executor, plain or
// already on behalf of a client; else none.
inline std::optional<ClientIoExecutor> on_behalf_of(const boost::asio::any_io_executor& ex,
                                                    std::uint64_t client) noexcept {
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) return ClientIoExecutor(*io, client);
  if (const auto* c = ex.target<ClientIoExecutor>()) return ClientIoExecutor(c->inner(), client);
  return std::nullopt;
}

}  // namespace davrel
