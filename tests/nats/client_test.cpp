// NATS client against a real nats-server (DAVREL_TEST_NATS_URL).
#include "nats/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace davrel::nats {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string test_url() {
  const char* url = std::getenv("DAVREL_TEST_NATS_URL");
  return url != nullptr ? url : "";
}

// A subject prefix of this test run, so parallel runs on one server never
// see each other's messages.
std::string unique_prefix() {
  static std::atomic<int> n{0};
  std::random_device rd;
  return "t" + std::to_string(rd()) + "_" + std::to_string(n++);
}

// A loopback port that nothing listens on.
unsigned short closed_port() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor a(ctx, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();  // closed when `a` goes
}

// Runs a coroutine test body to its end, failing if it does not finish in
// time or throws.
void run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = 30s) {
  asio::io_context ctx;
  bool done = false;
  asio::co_spawn(ctx, body(), [&](std::exception_ptr e) {
    done = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ADD_FAILURE() << "test body threw: " << ex.what();
      }
    }
  });
  ctx.run_for(limit);
  EXPECT_TRUE(done) << "test body did not finish in time";
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class NatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = test_url();
    ASSERT_FALSE(url_.empty()) << "DAVREL_TEST_NATS_URL is not set: point it at a nats-server "
                                  "(nats://127.0.0.1:port) to run the NATS tests";
    auto c = Client::connect(url_);
    ASSERT_TRUE(c) << "cannot connect to " << url_ << ": " << c.error().message;
    client_.emplace(std::move(*c));
    prefix_ = unique_prefix();
  }

  Client& client() { return *client_; }
  std::string subject(std::string_view rest) const { return prefix_ + "." + std::string(rest); }

  std::string url_;
  std::string prefix_;
  std::optional<Client> client_;
};

// Subscribes and makes sure the server has the interest before returning.
asio::awaitable<Subscription> must_subscribe(Client& c, std::string subject, SubscribeOptions opts = {}) {
  auto sub = co_await c.subscribe(subject, opts);
  EXPECT_TRUE(sub) << subject << ": " << (sub ? "" : sub.error().message);
  if (!sub) co_return Subscription();
  auto f = co_await c.flush();
  EXPECT_TRUE(f) << (f ? "" : f.error().message);
  co_return std::move(*sub);
}

asio::awaitable<std::string> next_data(Subscription& sub) {
  auto m = co_await sub.next();
  EXPECT_TRUE(m) << sub.subject() << ": " << (m ? "" : m.error().message);
  co_return m ? m->data : std::string("<error>");
}

TEST(NatsConnect, FailuresAreImmediateErrors) {
  const auto port = std::to_string(closed_port());
  struct Case {
    std::string url;
    std::string secret;  // must not appear in the error text
  };
  const std::vector<Case> cases = {
      {"nats://127.0.0.1:" + port, ""},
      {"nats://alice:hunter2secret@127.0.0.1:" + port, "hunter2secret"},
      {"nats://sometokenvalue99@127.0.0.1:" + port, "sometokenvalue99"},
      {"nats://127.0.0.1:" + port + ",nats://127.0.0.1:" + port, ""},
      {"nats://127.0.0.1:notaport", ""},
      {"", ""},
      {" , ", ""},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = Client::connect(c.url);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind, Error::Kind::connect) << c.url;
    EXPECT_FALSE(r.error().message.empty()) << c.url;
    if (!c.secret.empty()) EXPECT_EQ(r.error().message.find(c.secret), std::string::npos) << r.error().message;
    // One pass without retry: a refused loopback connect takes milliseconds.
    EXPECT_LT(took, 3s) << c.url;
  }
}

TEST(NatsSubject, Validation) {
  struct Case {
    std::string subject;
    bool publish_ok;
    bool subscribe_ok;
  };
  const std::vector<Case> cases = {
      {"orvo.text.vantle.a.b", true, true},
      {"orvo.text.vantle.a.*", false, true},
      {"orvo.text.vantle.a.>", false, true},
      {"orvo.*.x", false, true},
      {">", false, true},
      {"a.>.b", false, false},
      {"a*b.c>", true, true},  // wildcards only as whole tokens
      {"", false, false},
      {"a..b", false, false},
      {".a", false, false},
      {"a.", false, false},
      {"a b", false, false},
      {"a\r\nPUB x 1", false, false},
      {"a\tb", false, false},
      {std::string("a\0b", 3), false, false},
      {std::string(kMaxSubjectLength, 'x'), true, true},
      {std::string(kMaxSubjectLength + 1, 'x'), false, false},
      {"ünïcode.subject", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_subject(c.subject, false), c.publish_ok) << c.subject;
    EXPECT_EQ(valid_subject(c.subject, true), c.subscribe_ok) << c.subject;
  }
}

TEST_F(NatsTest, BadInputIsRefusedWithoutSending) {
  auto r = client().publish("bad subject", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::invalid);
  r = client().publish(subject("*"), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::invalid);
  // Over the server's max_payload (1 MiB by default).
  r = client().publish(subject("big"), std::string(4u << 20, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::invalid);

  run([&]() -> asio::awaitable<void> {
    auto sub = co_await client().subscribe("a..b");
    EXPECT_FALSE(sub);
    if (!sub) EXPECT_EQ(sub.error().kind, Error::Kind::invalid);
    // The connection is still usable afterwards.
    auto f = co_await client().flush();
    EXPECT_TRUE(f);
    EXPECT_TRUE(client().connected());
  });
}

TEST_F(NatsTest, PublishSubscribeRoundTripWithBinaryPayload) {
  run([&]() -> asio::awaitable<void> {
    auto sub = co_await must_subscribe(client(), subject("bin"));
    const std::string payload("\x00\x01\xff{\"a\":1}\r\n\x80", 12);
    EXPECT_TRUE(client().publish(subject("bin"), payload));
    EXPECT_TRUE(client().publish(subject("bin"), ""));
    auto m = co_await sub.next();
    EXPECT_TRUE(m);
    if (!m) co_return;
    EXPECT_EQ(m->subject, subject("bin"));
    EXPECT_EQ(m->data, payload);
    EXPECT_EQ(m->reply, "");
    EXPECT_EQ(co_await next_data(sub), "");
  });
}

// Headers travel beside the payload, which stays as it was; a message
// without them arrives without any. Headers the protocol cannot carry are
// refused before anything is sent.
TEST_F(NatsTest, HeadersArriveBesideAnUnchangedPayload) {
  for (const Headers& bad : {Headers{{"Bad Key", "v"}}, Headers{{"Key:", "v"}}, Headers{{"", "v"}},
                             Headers{{"Key", "line\r\nInjected: 1"}}}) {
    auto r = client().publish(subject("hdr"), "x", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::invalid);
  }
  run([&]() -> asio::awaitable<void> {
    auto sub = co_await must_subscribe(client(), subject("hdr"));
    EXPECT_TRUE(client().publish(subject("hdr"), R"({"type":"x"})", {{"Order-Key", "m1"}, {"Order-Version", "7"}}));
    EXPECT_TRUE(client().publish(subject("hdr"), "plain"));
    auto m = co_await sub.next();
    EXPECT_TRUE(m);
    if (!m) co_return;
    EXPECT_EQ(m->data, R"({"type":"x"})");
    EXPECT_EQ(m->headers, (Headers{{"Order-Key", "m1"}, {"Order-Version", "7"}}));
    EXPECT_EQ(m->header("Order-Version") ? *m->header("Order-Version") : "", "7");
    EXPECT_FALSE(m->header("Other"));
    auto plain = co_await sub.next();
    EXPECT_TRUE(plain);
    if (!plain) co_return;
    EXPECT_EQ(plain->data, "plain");
    EXPECT_TRUE(plain->headers.empty());
  });
}

TEST_F(NatsTest, WildcardSubjects) {
  run([&]() -> asio::awaitable<void> {
    const std::string base = subject("orvo.text.vantle.v1");
    auto one = co_await must_subscribe(client(), base + ".*");
    auto rest = co_await must_subscribe(client(), base + ".>");
    auto all = co_await must_subscribe(client(), prefix_ + ".>");

    for (const char* s : {".c1", ".c1.edit", ".c1.delete", "x.c1", ".c2"}) {
      EXPECT_TRUE(client().publish(base + s, s));
    }
    EXPECT_TRUE(client().publish(subject("orvo.text.vantle.v2.c1"), "other"));

    // `*` matches exactly one token; what it skipped never shows up before
    // the next match.
    EXPECT_EQ(co_await next_data(one), ".c1");
    EXPECT_EQ(co_await next_data(one), ".c2");
    // `>` matches one or more tokens.
    for (const char* s : {".c1", ".c1.edit", ".c1.delete", ".c2"}) EXPECT_EQ(co_await next_data(rest), s);
    for (const char* s : {".c1", ".c1.edit", ".c1.delete", "x.c1", ".c2", "other"}) {
      EXPECT_EQ(co_await next_data(all), s);
    }
  });
}

TEST_F(NatsTest, ManyMessagesArriveInOrder) {
  constexpr int kCount = 5000;
  run([&]() -> asio::awaitable<void> {
    auto sub = co_await must_subscribe(client(), subject("seq"), SubscribeOptions{.max_messages = kCount});
    for (int i = 0; i < kCount; ++i) EXPECT_TRUE(client().publish(subject("seq"), std::to_string(i)));
    for (int i = 0; i < kCount; ++i) {
      auto d = co_await next_data(sub);
      if (d != std::to_string(i)) {
        ADD_FAILURE() << "message " << i << " was " << d;
        co_return;
      }
    }
    EXPECT_EQ(sub.dropped(), 0u);
  });
}

TEST_F(NatsTest, SeveralSubscriptionsOnOneClient) {
  run([&]() -> asio::awaitable<void> {
    auto a = co_await must_subscribe(client(), subject("a"));
    auto b = co_await must_subscribe(client(), subject("b"));
    auto a2 = co_await must_subscribe(client(), subject("a"));
    EXPECT_TRUE(client().publish(subject("b"), "to b"));
    EXPECT_TRUE(client().publish(subject("a"), "to a"));
    EXPECT_EQ(co_await next_data(a), "to a");
    EXPECT_EQ(co_await next_data(a2), "to a");
    EXPECT_EQ(co_await next_data(b), "to b");
  });
}

// Confirmed publishes from many handlers at once (edits of busy channels):
// every flush is answered, and what each confirmed reaches a subscriber on
// another connection.
TEST_F(NatsTest, ManyFlushesAtOnceAreAllAnswered) {
  auto other = Client::connect(url_);
  ASSERT_TRUE(other);
  run([&]() -> asio::awaitable<void> {
    auto sub = co_await must_subscribe(*other, subject("confirmed"));
    constexpr int kMany = 200;
    auto confirmed = std::make_shared<std::atomic<int>>(0);
    auto ended = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kMany; ++i)
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [this, i, confirmed, ended]() -> asio::awaitable<void> {
            if (client().publish(subject("confirmed"), std::to_string(i)) && co_await client().flush(2s))
              ++*confirmed;
            ++*ended;
          },
          asio::detached);
    for (int i = 0; i < 500 && ended->load() < kMany; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(ended->load(), kMany);
    EXPECT_EQ(confirmed->load(), kMany);
    std::set<std::string> got;
    while (static_cast<int>(got.size()) < kMany) {
      auto m = co_await sub.next();
      EXPECT_TRUE(m);
      if (!m) break;
      got.insert(m->data);
    }
    EXPECT_EQ(static_cast<int>(got.size()), kMany);
  });
}

// A gateway instance holds one subscription per subscribed vantle: a
// thousand of them on one connection must all keep receiving.
TEST_F(NatsTest, AThousandSubscriptionsOnOneClientAllReceive) {
  run([&]() -> asio::awaitable<void> {
    std::vector<Subscription> subs;
    for (int i = 0; i < 1000; ++i) {
      auto s = co_await client().subscribe(subject("many"), {});
      EXPECT_TRUE(s);
      if (!s) co_return;
      subs.push_back(std::move(*s));
    }
    EXPECT_TRUE(co_await client().flush());
    // Every subscription waiting in next() at once, as the readers of a busy
    // instance do, while twenty messages arrive.
    auto got = std::make_shared<std::atomic<int>>(0);
    for (auto& s : subs)
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [got, s = &s]() -> asio::awaitable<void> {
            for (int i = 0; i < 20; ++i) {
              auto m = co_await s->next();
              if (!m) co_return;
              ++*got;
            }
          },
          asio::detached);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(client().publish(subject("many"), "to all"));
    for (int i = 0; i < 500 && got->load() < 20000; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(got->load(), 20000);
    for (auto& s : subs) s.close();
  });
}

TEST_F(NatsTest, ClosingWakesTheWaiterAndUnsubscribes) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<Subscription> sub(co_await must_subscribe(client(), subject("close")));
    std::optional<Result<Message, Error>> got;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { got.emplace(co_await sub->next()); }, asio::detached);
    co_await sleep_for(50ms);
    EXPECT_FALSE(got.has_value());
    sub.reset();  // destroys the subscription under the waiting next()
    for (int i = 0; i < 100 && !got; ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_FALSE(*got);
      if (!*got) EXPECT_EQ(got->error().kind, Error::Kind::closed);
    }

    // Gone on the server too: a second client's message reaches only the
    // live subscription. (Interest removal is ordered before the probe by
    // the flush on the first client.)
    EXPECT_TRUE(co_await client().flush());
    auto other = Client::connect(url_);
    EXPECT_TRUE(other);
    if (!other) co_return;
    auto probe = co_await must_subscribe(*other, subject("close"));
    EXPECT_TRUE(client().publish(subject("close"), "after"));
    EXPECT_EQ(co_await next_data(probe), "after");

    // next() on an explicitly closed subscription fails at once.
    auto s2 = co_await must_subscribe(client(), subject("close2"));
    s2.close();
    auto r = co_await s2.next();
    EXPECT_FALSE(r);
    if (!r) EXPECT_EQ(r.error().kind, Error::Kind::closed);
  });
}

TEST_F(NatsTest, CancellingNextLeavesTheSubscriptionUsable) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sub = co_await must_subscribe(client(), subject("cancel"));
    asio::cancellation_signal signal;
    std::optional<Result<Message, Error>> got;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { got.emplace(co_await sub.next()); },
                   asio::bind_cancellation_slot(signal.slot(), asio::detached));
    co_await sleep_for(20ms);

    // A second concurrent next() is refused rather than racing the first.
    auto busy = co_await sub.next();
    EXPECT_FALSE(busy);
    if (!busy) EXPECT_EQ(busy.error().kind, Error::Kind::busy);

    signal.emit(asio::cancellation_type::terminal);
    for (int i = 0; i < 100 && !got; ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_FALSE(*got);
      if (!*got) EXPECT_EQ(got->error().kind, Error::Kind::cancelled);
    }
    EXPECT_TRUE(client().publish(subject("cancel"), "still here"));
    EXPECT_EQ(co_await next_data(sub), "still here");
  });
}

TEST_F(NatsTest, FullQueueDropsNewestAndCounts) {
  run([&]() -> asio::awaitable<void> {
    auto sub = co_await must_subscribe(client(), subject("flood"), SubscribeOptions{.max_messages = 10});
    for (int i = 0; i < 25; ++i) EXPECT_TRUE(client().publish(subject("flood"), std::to_string(i)));
    EXPECT_TRUE(co_await client().flush());
    for (int i = 0; i < 200 && sub.dropped() < 15; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(sub.dropped(), 15u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(co_await next_data(sub), std::to_string(i));
    // Drained: new messages are accepted again.
    EXPECT_TRUE(client().publish(subject("flood"), "fresh"));
    EXPECT_EQ(co_await next_data(sub), "fresh");
    EXPECT_EQ(sub.dropped(), 15u);
  });
}

TEST_F(NatsTest, FullQueueBytesLimit) {
  run([&]() -> asio::awaitable<void> {
    auto sub = co_await must_subscribe(client(), subject("bytes"),
                                       SubscribeOptions{.max_messages = 1000, .max_bytes = 100});
    const std::string chunk(40, 'x');
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(client().publish(subject("bytes"), chunk + std::to_string(i)));
    EXPECT_TRUE(co_await client().flush());
    for (int i = 0; i < 200 && sub.dropped() < 2; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(sub.dropped(), 2u);  // 42 + 42 fit in 100 bytes, the third does not
    EXPECT_EQ(co_await next_data(sub), chunk + "0");
    EXPECT_EQ(co_await next_data(sub), chunk + "1");
  });
}

TEST_F(NatsTest, PublishingFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  run([&]() -> asio::awaitable<void> {
    auto sub = co_await must_subscribe(client(), subject("mt.*"),
                                       SubscribeOptions{.max_messages = kThreads * kEach});
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([copy = client(), t, &failures, this] {
        for (int i = 0; i < kEach; ++i) {
          if (!copy.publish(subject("mt." + std::to_string(t)), std::to_string(i))) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);

    // Every message arrives, and each thread's messages keep their order.
    std::vector<int> next(kThreads, 0);
    for (int n = 0; n < kThreads * kEach; ++n) {
      auto m = co_await sub.next();
      EXPECT_TRUE(m);
      if (!m) co_return;
      const int t = std::stoi(m->subject.substr(m->subject.rfind('.') + 1));
      EXPECT_EQ(m->data, std::to_string(next[t])) << "thread " << t;
      ++next[t];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
    EXPECT_EQ(client().failed_publishes(), 0u);
  });
}

TEST(NatsConnect, AServerThatNeverAnswersTimesOut) {
  // A listener that accepts the TCP connection but never speaks NATS: the
  // handshake times out, so connect fails instead of hanging.
  asio::io_context ctx;
  asio::ip::tcp::acceptor mute(ctx, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto start = std::chrono::steady_clock::now();
  auto r = Client::connect("nats://127.0.0.1:" + std::to_string(mute.local_endpoint().port()));
  EXPECT_FALSE(r);
  if (!r) EXPECT_EQ(r.error().kind, Error::Kind::connect);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace davrel::nats
