#pragma once
// Running a coroutine to its end from a test's own (non-I/O) thread.
//
//   auto v = davrel::test::run(io, pool.query_one("SELECT 1"));   // io served by another thread
//   auto w = davrel::test::block_on(io, pool.query_one("SELECT 1"));  // io driven here
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace davrel::test {

// Starts `aw` on `ex`, whose context is served by other threads; the future
// holds its value or the exception that escaped it (T need not be
// default-constructible).
template <class T, class Executor>
std::future<T> spawn(const Executor& ex, boost::asio::awaitable<T> aw) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(
      ex,
      [promise, a = std::move(aw)]() mutable -> boost::asio::awaitable<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(a);
            promise->set_value();
          } else {
            promise->set_value(co_await std::move(a));
          }
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      },
      boost::asio::detached);
  return future;
}
template <class T>
std::future<T> spawn(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  return spawn(io.get_executor(), std::move(aw));
}

// Runs `aw` on `ex` (served by other threads) and waits for its value,
// rethrowing an exception that escaped it.
template <class T, class Executor>
T run(Executor&& ex, boost::asio::awaitable<T> aw) {
  return spawn(std::forward<Executor>(ex), std::move(aw)).get();
}

// Runs `aw` on `io` from the calling thread until it completes, and returns
// its value (rethrowing an exception that escaped it). Background work left
// on `io` (a pool's idle-connection reaper) does not hold it up.
template <class T>
T block_on(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  std::exception_ptr err;
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&out, a = std::move(aw)]() mutable -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(a);
          out.emplace(true);
        } else {
          out.emplace(co_await std::move(a));
        }
      },
      [&](std::exception_ptr e) {
        err = e;
        done = true;
      });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (err) std::rethrow_exception(err);
  if (!done) throw std::runtime_error("block_on: the io_context ran out of work before the coroutine finished");
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace davrel::test
