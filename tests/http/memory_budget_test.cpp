// The server-wide memory budget over HTTP/1.1: many connections that hold
// answers or bodies and take or send nothing more stay within it, and a
// client that reads is still served.
#include "server_fixture.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <vector>

namespace davrel::http::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// A client socket with a small receive buffer, so that what the server
// sends it mostly stays in the server.
std::unique_ptr<tcp::socket> stalled_client(asio::io_context& io, unsigned short port) {
  auto s = std::make_unique<tcp::socket>(io);
  s->open(tcp::v4());
  int small = 4096;
  ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

// The most the budget held while `wait` passed, sampled.
std::size_t max_used_during(const MemoryBudget& budget, std::chrono::milliseconds wait) {
  std::size_t most = 0;
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    most = std::max(most, budget.used());
    std::this_thread::sleep_for(5ms);
  }
  return most;
}

// Whether `done` comes true within `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Takes `d` as one of the handlers counted in `running`, keeping in `most`
// how many ran at once.
asio::awaitable<void> run_counted(std::atomic<int>& running, std::atomic<int>& most, std::chrono::milliseconds d) {
  const int now = ++running;
  int seen = most.load();
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  --running;
}

// A plain client's request, answered within `limit`.
bool answered_within(unsigned short port, std::chrono::milliseconds limit) {
  const auto t0 = std::chrono::steady_clock::now();
  RawClient c(port);
  c.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read();
  return r.result_int() == 200 && r.body() == "ok" && std::chrono::steady_clock::now() - t0 < limit;
}

// "/big" answers as a list route whose size is not known yet does: it asks
// for a list answer's room first.
Service big_or_small(std::atomic<int>& big_calls, std::size_t big_size) {
  return [&big_calls, big_size](Request req) -> asio::awaitable<Response> {
    if (req.path() == "/big") {
      if (!co_await req.reserve_answer(std::nullopt)) co_return Response::empty(503);
      ++big_calls;
      co_return Response::text(200, std::string(big_size, 'b'));
    }
    co_return Response::text(200, "ok");
  };
}

// Clients that ask for a large answer and never read: only as many handlers
// run as the budget has room for, what the server holds stays near the
// budget whatever the number of clients, and once those clients have taken
// nothing for a while their connections make room for one that reads.
TEST(MemoryBudget, StalledAnswersAreBoundedServerWide) {
  // Answers larger than what the kernel's buffers take of them.
  constexpr std::size_t kAnswer = 6 * kMiB;
  auto budget = MemoryBudget::create(
      {.limit = 8 * kMiB, .answer_estimate = 64 * 1024, .list_answer_estimate = 2 * kMiB, .shed_after = 400ms});
  ServerOptions o;
  o.budget = budget;
  std::atomic<int> calls{0};
  TestServer server(o, big_or_small(calls, kAnswer));

  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> stalled;
  for (int i = 0; i < 12; ++i) {
    stalled.push_back(stalled_client(io, server.port()));
    asio::write(*stalled.back(), asio::buffer(std::string_view("GET /big HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  const auto most = max_used_during(*budget, 250ms);
  // At most four list answers' estimates fit in the budget: at most four
  // handlers ran, and the other requests wait rather than being built.
  EXPECT_GE(calls.load(), 1);
  EXPECT_LE(calls.load(), 4);
  // Each admitted answer may exceed its estimate once built, no more.
  const std::size_t bound = 8 * kMiB + 4 * (kAnswer - 2 * kMiB) + 4096;
  EXPECT_LE(most, bound) << most;

  EXPECT_TRUE(answered_within(server.port(), 2s));
  // Under that pressure, the connections that take nothing are closed.
  EXPECT_TRUE(eventually([&] { return budget->shed_count() >= 1; }, 3s));
  EXPECT_LE(max_used_during(*budget, 300ms), bound);
}

// Bodies that stall short of their end: the server reads no further than
// the budget (the rest waits in the kernel), and a client that sends a
// whole request is still served.
TEST(MemoryBudget, StalledBodiesAreBoundedServerWide) {
  // A handler's share is more than the room stalled bodies leave.
  auto budget = MemoryBudget::create({.limit = kMiB, .answer_estimate = 256 * 1024, .shed_after = 400ms});
  ServerOptions o;
  o.budget = budget;
  std::atomic<int> calls{0};
  TestServer server(o, big_or_small(calls, 16));

  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> stalled;
  const std::string body(512 * 1024, 'x');
  for (int i = 0; i < 12; ++i) {
    stalled.push_back(stalled_client(io, server.port()));
    auto& s = *stalled.back();
    asio::write(s, asio::buffer(std::string_view("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n")));
    // As much of the body as the connection takes now, without blocking.
    s.non_blocking(true);
    boost::system::error_code ec;
    std::size_t sent = 0;
    while (sent < body.size()) {
      auto n = s.write_some(asio::buffer(body.data() + sent, body.size() - sent), ec);
      if (ec) break;
      sent += n;
    }
  }
  // Each body's room is taken whole before it is read; one larger than the
  // budget is read only while nothing else is held. A body sent at a fair
  // rate still counts against the limit (what it holds grows until its end).
  EXPECT_LE(max_used_during(*budget, 300ms), kMiB + 256 * 1024);
  EXPECT_TRUE(answered_within(server.port(), 2s));
  EXPECT_TRUE(eventually([&] { return budget->shed_count() >= 1; }, 3s));
  EXPECT_EQ(calls.load(), 0);  // no stalled body reached a handler
}

// Handlers of single records count for little: many run at once beside list
// handlers that wait for room, and requests waiting for a list's room hold
// nothing of the budget between them.
TEST(MemoryBudget, RecordHandlersRunBesideWaitingListHandlers) {
  auto budget = MemoryBudget::create(
      {.limit = 4 * kMiB, .answer_estimate = 64 * 1024, .list_answer_estimate = 2 * kMiB, .shed_after = 60s});
  ServerOptions o;
  o.budget = budget;
  std::atomic<int> running{0}, most{0}, lists{0};
  TestServer server(o, [&](Request req) -> asio::awaitable<Response> {
    if (req.path() == "/list" && !co_await req.reserve_answer(std::nullopt)) co_return Response::empty(503);
    if (req.path() == "/list") ++lists;
    co_await run_counted(running, most, 300ms);
    co_return Response::text(200, "ok");
  });
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    clients.back()->send("GET /list HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    clients.back()->send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : clients) EXPECT_EQ(c->read().result_int(), 200);
  // Two lists' estimates fit at once; the twenty records ran beside them.
  EXPECT_EQ(lists.load(), 6);
  EXPECT_GE(most.load(), 20);
  EXPECT_LE(most.load(), 22);
  // Given back once each answer is sent (just after the client has it).
  for (int i = 0; i < 100 && budget->used() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(budget->used(), 0u);
}

// A handler that takes long holds its share, but its connection waits on the
// server, not on its client: it is not closed to make room, and the request
// waiting behind it runs once it ends.
TEST(MemoryBudget, SlowHandlerIsNotClosedAsStale) {
  auto budget = MemoryBudget::create(
      {.limit = 512 * 1024, .answer_estimate = 1024, .list_answer_estimate = 512 * 1024, .shed_after = 100ms});
  ServerOptions o;
  o.budget = budget;
  TestServer server(o, [](Request req) -> asio::awaitable<Response> {
    if (!co_await req.reserve_answer(std::nullopt)) co_return Response::empty(503);
    if (req.path() == "/slow") {
      asio::steady_timer t(co_await asio::this_coro::executor, 600ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return Response::text(200, std::string(req.path().substr(1)));
  });
  RawClient slow(server.port());
  slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  RawClient next(server.port());
  next.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r1 = slow.read();
  EXPECT_EQ(r1.result_int(), 200);
  EXPECT_EQ(r1.body(), "slow");
  auto r2 = next.read();
  EXPECT_EQ(r2.result_int(), 200);
  EXPECT_EQ(r2.body(), "next");
  EXPECT_EQ(budget->shed_count(), 0u);
}

// Handlers that expect small answers take no share, whatever they wait on:
// however small the budget, all of them run at once.
TEST(MemoryBudget, HandlersOfSmallAnswersAreNotCapped) {
  auto budget = MemoryBudget::create({.limit = 256 * 1024, .answer_estimate = 64 * 1024});
  ServerOptions o;
  o.budget = budget;
  std::atomic<int> running{0}, most{0};
  TestServer server(o, [&](Request req) -> asio::awaitable<Response> {
    // A route whose answers lately were small.
    if (!co_await req.reserve_answer(std::size_t{2000})) co_return Response::empty(503);
    co_await run_counted(running, most, 400ms);
    co_return Response::text(200, "ok");
  });
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    clients.back()->send("GET /me HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : clients) EXPECT_EQ(c->read().result_int(), 200);
  EXPECT_EQ(most.load(), 64);
}

// A client that reads a large answer slowly but steadily is not stale,
// although the kernel takes its answer in few large writes: what counts is
// what the client took, as the kernel sees it. Meanwhile connections that
// take nothing are closed to make room.
TEST(MemoryBudget, SteadySlowReaderIsKeptUnderPressure) {
  // Larger than what the kernel's buffers take of it.
  constexpr std::size_t kAnswer = 6 * kMiB;
  auto budget = MemoryBudget::create({.limit = 8 * kMiB,
                                      .answer_estimate = 64 * 1024,
                                      .list_answer_estimate = 2 * kMiB,
                                      .shed_after = 500ms,
                                      .min_drain_rate = 64 * 1024});
  ServerOptions o;
  o.budget = budget;
  std::atomic<int> calls{0};
  TestServer server(o, big_or_small(calls, kAnswer));

  asio::io_context io;
  // A client with the kernel's usual buffers: a large part of the answer
  // goes out in the first write, and the rest in few.
  auto reader = std::make_unique<tcp::socket>(io);
  reader->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  asio::write(*reader, asio::buffer(std::string_view("GET /big HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::this_thread::sleep_for(100ms);
  // Pressure: requests that wait for room behind answers nobody reads.
  std::vector<std::unique_ptr<tcp::socket>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(stalled_client(io, server.port()));
    asio::write(*stalled.back(), asio::buffer(std::string_view("GET /big HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  // About 800 KiB a second, in small reads.
  std::string got;
  std::array<char, 16 * 1024> buf;
  boost::system::error_code ec;
  const auto t0 = std::chrono::steady_clock::now();
  auto body_size = [&got]() -> std::size_t {
    auto at = got.find("\r\n\r\n");
    return at == std::string::npos ? 0 : got.size() - at - 4;
  };
  while (body_size() < kAnswer && std::chrono::steady_clock::now() - t0 < 30s) {
    auto n = reader->read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf.data(), n);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(body_size(), kAnswer);
  EXPECT_GE(budget->shed_count(), 1u);  // those that took nothing
}

// A client that reads gets every byte of an answer larger than the whole
// budget, and what it held is given back.
TEST(MemoryBudget, AnswerLargerThanTheBudgetIsDeliveredAndReleased) {
  auto budget = MemoryBudget::create(
      {.limit = 256 * 1024, .answer_estimate = 16 * 1024, .list_answer_estimate = 64 * 1024, .shed_after = 400ms});
  ServerOptions o;
  o.budget = budget;
  std::atomic<int> calls{0};
  TestServer server(o, big_or_small(calls, 3 * kMiB));
  RawClient c(server.port());
  for (int i = 0; i < 2; ++i) {
    c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body().size(), 3 * kMiB);
  }
  for (int i = 0; i < 100 && budget->used() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_EQ(budget->shed_count(), 0u);
}

}  // namespace
}  // namespace davrel::http::testing
