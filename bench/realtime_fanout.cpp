// Realtime gateway benchmark. Runs the real server binary against the test
// services (a throw-away database) and measures, beside a reference run on
// the same machine:
//
//  1. resident memory of the server per idle socket (10,000 sockets that
//     only connected);
//  2. fan-out: text events of one vantle published on NATS (as another
//     instance would) and delivered to 1,000 subscribed sockets, beside a raw
//     NATS publisher delivering the same payloads to 1,000 plain NATS
//     subscriptions on the same server: deliveries per second and their
//     ratio, then p50/p99 delivery latency at half of the saturated rate
//     (the rate the gateway sustains: a burst drains faster than a steady
//     stream, since frames queued behind each other leave in one write, so
//     when a paced run at half the burst rate falls behind, the rate it did
//     sustain is taken as saturation and the run is repeated at half of it);
//  3. the write path: text messages sent over sockets (stored, then
//     published and received back, up to RT_WINDOW in flight per socket),
//     beside pgbench running the same INSERT at the same concurrency.
//
// Needs DAVREL_TEST_DATABASE_URL, DAVREL_TEST_VALKEY_URL, DAVREL_TEST_NATS_URL
// (scripts/services.sh env test) and the built server. Settings:
// RT_SERVER (build/davrel_server), RT_IDLE (10000), RT_SUBSCRIBERS (1000),
// RT_BURST (500 messages, within a socket queue), RT_WRITERS (16), RT_WINDOW (8),
// RT_SECONDS (5), RT_RATE (deliveries/s of the latency run; by default half
// of the gateway's saturated rate, as above), RT_ATTACH_PAUSE (seconds to wait before the
// bursts, to attach a tracer to the server; 0).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "nats/client.hpp"
#include "domains/realtime/events/events.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"
#include "ws_bench.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace davrel;
using asio::awaitable;
using asio::ip::tcp;
using clock_type = std::chrono::steady_clock;
using namespace davrel::bench;

namespace {

[[noreturn]] void fail(const std::string& why) { bench::fail("realtime_fanout", why); }

// Latencies and counts gathered by every receiver.
struct Tally {
  std::atomic<long> delivered{0};
  std::atomic<bool> recording{false};
  std::atomic<long> ended{0};  // receivers whose connection ended
  std::mutex mu;
  std::vector<double> latency_ms;
  void record(std::string_view frame) {
    if (!frame.starts_with("{\"type\":\"text\"")) return;  // presence of the others connecting
    delivered.fetch_add(1, std::memory_order_relaxed);
    if (!recording.load(std::memory_order_relaxed)) return;
    auto at = frame.find("\"content\":\"t");
    if (at == std::string_view::npos) return;
    auto sent = std::atoll(frame.data() + at + 12);
    double ms = static_cast<double>(now_ns() - sent) / 1e6;
    std::lock_guard lk(mu);
    latency_ms.push_back(ms);
  }
  void reset() {
    delivered = 0;
    std::lock_guard lk(mu);
    latency_ms.clear();
  }
};

// Runs `n` coroutines made by `make(i)` on the pool, at most `window` at once,
// and waits for all.
template <class Make>
void run_all(http::IoPool& pool, int n, int window, Make make) {
  // The window's coroutines use these until each has ended, not only until
  // the last one is done: run_all waits for both.
  std::atomic<int> next{0}, done{0}, ended{0};
  for (int w = 0; w < window; ++w)
    asio::co_spawn(
        pool.next(),
        [&]() -> awaitable<void> {
          for (int i = next++; i < n; i = next++) {
            co_await make(i);
            ++done;
          }
        },
        [&](std::exception_ptr e) {
          ++ended;
          if (e) std::rethrow_exception(e);
        });
  while (done.load() < n || ended.load() < window) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int main() {
  http::ignore_sigpipe();
  const int idle_n = env_int("RT_IDLE", 10000);
  const int subs_n = env_int("RT_SUBSCRIBERS", 1000);
  const int burst = env_int("RT_BURST", 500);
  const int writers = env_int("RT_WRITERS", 16);
  const int seconds = env_int("RT_SECONDS", 5);
  const int window = std::max(1, env_int("RT_WINDOW", 8));
  const std::string nats_url = env_or("DAVREL_TEST_NATS_URL", "");
  if (nats_url.empty()) fail("DAVREL_TEST_NATS_URL is not set (see scripts/services.sh env test)");

  test::TestDatabase db;
  const int port = test::free_port();
  test::ServerProcess server(env_or("RT_SERVER", DAVREL_SOURCE_DIR "/build/davrel_server"),
                             {{"DATABASE_URL", db.url()},
                              {"NATS_URL", nats_url},
                              {"VALKEY_URL", env_or("DAVREL_TEST_VALKEY_URL", "")},
                              {"HOST", "127.0.0.1"},
                              {"PORT", std::to_string(port)},
                              {"JWT_SECRET", kSecret},
                              {"DAVREL_LOG", "davrel_server=info,davrel_server::realtime=warn,davrel_http=warn"},
                              {"NO_COLOR", "1"}});
  g_server = &server;
  if (!server.wait_for_output("Listening on", std::chrono::seconds(60))) fail("server did not start: " + server.err());
  const auto uport = static_cast<std::uint16_t>(port);
  http::IoPool pool(4);

  // ---- 1. memory per idle socket ------------------------------------------
  {
    std::vector<std::unique_ptr<Ws>> warm(100);
    run_all(pool, 100, 50, [&](int i) -> awaitable<void> {
      warm[i] = co_await open_socket(uport, token_for(Uuid::random_v4(), "w" + std::to_string(i)));
    });
    warm.clear();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const long before = rss_kib(server.pid());
  std::vector<std::unique_ptr<Ws>> idle(idle_n);
  auto t0 = clock_type::now();
  run_all(pool, idle_n, 200, [&](int i) -> awaitable<void> {
    idle[i] = co_await open_socket(uport, token_for(Uuid::random_v4(), "i" + std::to_string(i)));
  });
  const double connect_s = std::chrono::duration<double>(clock_type::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = rss_kib(server.pid());
  const double per_socket_kib = static_cast<double>(after - before) / idle_n;
  std::printf("idle sockets: %d connected in %.1f s; server RSS %ld -> %ld KiB = %.2f KiB per socket (goal <= 16)\n",
              idle_n, connect_s, before, after, per_socket_kib);
  idle.clear();
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // ---- 2. fan-out ---------------------------------------------------------
  const std::string owner = db.scalar(
      "INSERT INTO users (email, password_hash, display_name, username) VALUES ('o@example.com', 'x', 'o', 'owner') "
      "RETURNING id");
  const std::string vantle =
      db.scalar("INSERT INTO vantles (name, slug, owner_id) VALUES ('Bench', 'bench', '" + owner + "') RETURNING id");
  const std::string text_vantle =
      db.scalar("INSERT INTO text_vantles (vantle_id, name) VALUES ('" + vantle + "', 'general') RETURNING id");
  db.exec("INSERT INTO users (email, password_hash, display_name, username) SELECT 's' || g || '@example.com', 'x', "
          "'s' || g, 'sub' || g FROM generate_series(1, " + std::to_string(subs_n) + ") g");
  db.exec("INSERT INTO vantle_members (vantle_id, user_id) SELECT '" + vantle +
          "', id FROM users WHERE username LIKE 'sub%'");
  std::vector<std::pair<std::string, std::string>> members;
  {
    // One row per line: "id name".
    auto all = db.scalar("SELECT string_agg(id::text || ' ' || username, E'\\n') FROM users WHERE username LIKE 'sub%'");
    std::size_t pos = 0;
    while (pos < all.size()) {
      auto nl = all.find('\n', pos);
      auto line = all.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      members.emplace_back(line.substr(0, 36), line.substr(37));
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }

  Tally ws_tally;
  // Each socket reads from the moment it subscribes: the presence events of
  // the sockets connecting after it reach it too.
  auto reader = [&ws_tally](Ws* ws) -> awaitable<void> {
    beast::flat_buffer b;
    boost::system::error_code ec;
    for (;;) {
      co_await ws->async_read(b, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        ++ws_tally.ended;
        co_return;
      }
      auto d = b.data();
      ws_tally.record(std::string_view(static_cast<const char*>(d.data()), d.size()));
      b.consume(b.size());
    }
  };
  std::vector<std::unique_ptr<Ws>> subs(members.size());
  run_all(pool, static_cast<int>(members.size()), 100, [&](int i) -> awaitable<void> {
    auto ws = co_await open_socket(uport, token_for(*Uuid::parse(members[i].first), members[i].second));
    co_await ws->async_write(asio::buffer(R"({"type":"subscribe","vantle_id":")" + vantle + "\"}"),
                             asio::use_awaitable);
    asio::co_spawn(ws->get_executor(), reader(ws.get()), asio::detached);
    subs[i] = std::move(ws);
  });

  auto gw_nats = nats::Client::connect(nats_url);
  auto raw_nats = nats::Client::connect(nats_url);
  if (!gw_nats || !raw_nats) fail("nats");
  const VantleId v(*Uuid::parse(vantle));
  const TextVantleId tv(*Uuid::parse(text_vantle));
  const UserId author(*Uuid::parse(owner));
  const std::string gw_subject = realtime::subjects::text(v, tv);
  const std::string raw_subject = "bench.raw." + Uuid::random_v4().to_string();
  auto payload = [&](std::int64_t sent) {
    return realtime::event::text(MessageId(Uuid::random_v4()), v, tv, author, "owner", "t" + std::to_string(sent),
                                 now());
  };

  Tally raw_tally;
  asio::io_context raw_io;  // the raw subscriptions' consumer, one thread like a server worker
  // Held from the start: block_on below runs raw_io until each subscription
  // is made, and an io_context whose work runs out stops, after which its
  // thread's run() would return at once and no subscription be read.
  auto raw_guard = asio::make_work_guard(raw_io);
  std::vector<nats::Subscription> raw_subs;
  for (int i = 0; i < subs_n; ++i) {
    auto s = test::block_on(raw_io, raw_nats->subscribe(raw_subject, {.max_messages = 65536, .max_bytes = 64u << 20}));
    if (!s) fail("raw subscribe");
    raw_subs.push_back(std::move(*s));
  }
  for (auto& s : raw_subs)
    asio::co_spawn(
        raw_io,
        [&raw_tally, s = &s]() -> awaitable<void> {
          for (;;) {
            auto m = co_await s->next();
            if (!m) {
              if (m.error().kind != nats::Error::Kind::closed)  // closed: the benchmark's own end
                std::fprintf(stderr, "raw subscription ended: %s\n", m.error().message.c_str());
              ++raw_tally.ended;
              co_return;
            }
            raw_tally.record(m->data);
          }
        },
        asio::detached);
  std::thread raw_thread([&] { raw_io.run(); });

  // Every socket and every raw subscription live: one event reaches all.
  auto wait_for = [&](Tally& t, long n, std::chrono::seconds within) {
    auto until = clock_type::now() + within;
    while (t.delivered.load() < n && clock_type::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return t.delivered.load() >= n;
  };
  for (int tries = 0;; ++tries) {
    ws_tally.reset();
    (void)gw_nats->publish(gw_subject, payload(now_ns()));
    if (wait_for(ws_tally, subs_n, std::chrono::seconds(2))) break;
    if (tries > 20) fail("the subscribed sockets do not all receive events");
  }
  for (int tries = 0;; ++tries) {
    raw_tally.reset();
    (void)raw_nats->publish(raw_subject, payload(now_ns()));
    if (wait_for(raw_tally, subs_n, std::chrono::seconds(2))) break;
    if (tries > 20) fail("the raw subscriptions do not all receive events");
  }

  // Time to attach a tracer (strace -c -p) to the server before the bursts.
  if (const int pause = env_int("RT_ATTACH_PAUSE", 0); pause > 0) {
    std::printf("bursts start in %d s (server pid %d)\n", pause, static_cast<int>(server.pid()));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(pause));
  }

  // Saturated: a burst the socket queues can hold, delivered as fast as it goes.
  auto saturate = [&](nats::Client& nc, const std::string& subject, Tally& t) {
    double best = 0;
    for (int round = 0; round < 3; ++round) {
      t.reset();
      auto start = clock_type::now();
      for (int i = 0; i < burst; ++i)
        while (!nc.publish(subject, payload(now_ns()))) std::this_thread::yield();
      const long want = static_cast<long>(burst) * subs_n;
      if (!wait_for(t, want, std::chrono::seconds(60))) {
        auto log = server.out() + server.err();
        auto status = server.wait(std::chrono::milliseconds(0));
        fail("deliveries missing on " + subject + ": " + std::to_string(want - t.delivered.load()) + " of " + std::to_string(want) +
             (status ? " (the server exited with " + std::to_string(*status) + ")" : "") + "; sockets ended: " +
             std::to_string(t.ended.load()) +
             "\n" + log.substr(log.size() > 3000 ? log.size() - 3000 : 0));
      }
      best = std::max(best, static_cast<double>(want) / std::chrono::duration<double>(clock_type::now() - start).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return best;
  };
  const double gw_rate = saturate(*gw_nats, gw_subject, ws_tally);
  const double raw_rate = saturate(*raw_nats, raw_subject, raw_tally);
  std::printf("fan-out to %d: gateway %.0f deliveries/s, raw NATS %.0f deliveries/s, ratio %.2f (goal >= 1.0)\n",
              subs_n, gw_rate, raw_rate, gw_rate / raw_rate);

  // Paced at a fixed rate: the delivery latency's p50 and p99 and the rate
  // actually delivered (publishing until the last delivery).
  struct PacedResult {
    double p50, p99, delivered_per_s;
  };
  auto paced = [&](nats::Client& nc, const std::string& subject, Tally& t, double deliveries_per_s) {
    t.reset();
    t.recording = true;
    const double msgs_per_s = deliveries_per_s / subs_n;
    const auto gap = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / msgs_per_s));
    auto next = clock_type::now();
    const auto start = next;
    const auto end = next + std::chrono::seconds(seconds);
    long sent = 0;
    while (clock_type::now() < end) {
      std::this_thread::sleep_until(next);
      (void)nc.publish(subject, payload(now_ns()));
      ++sent;
      next += gap;
    }
    wait_for(t, sent * subs_n, std::chrono::seconds(10));
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    t.recording = false;
    std::lock_guard lk(t.mu);
    return PacedResult{percentile(t.latency_ms, 0.5), percentile(t.latency_ms, 0.99),
                       static_cast<double>(t.delivered.load()) / elapsed};
  };
  // RT_RATE fixes the paced rate, so that runs whose saturated rates differ
  // are compared at the same load.
  const bool fixed_rate = env_int("RT_RATE", 0) > 0;
  double paced_rate = fixed_rate ? env_int("RT_RATE", 0) : gw_rate / 2;
  auto gw = paced(*gw_nats, gw_subject, ws_tally, paced_rate);
  if (!fixed_rate && gw.delivered_per_s < 0.95 * paced_rate) {
    std::printf("paced at %.0f deliveries/s the gateway sustained %.0f/s (p99 %.2f ms): saturation is taken as the latter\n",
                paced_rate, gw.delivered_per_s, gw.p99);
    paced_rate = gw.delivered_per_s / 2;
    gw = paced(*gw_nats, gw_subject, ws_tally, paced_rate);
  }
  auto raw = paced(*raw_nats, raw_subject, raw_tally, paced_rate);
  std::printf("at %.0f deliveries/s: gateway p50 %.2f ms p99 %.2f ms (goal <= 50); raw NATS p50 %.2f ms p99 %.2f ms\n",
              paced_rate, gw.p50, gw.p99, raw.p50, raw.p99);
  {
    // Each socket is closed on its own executor, where its reader runs: a
    // socket is not to be used from two threads at once.
    std::atomic<std::size_t> closed{0};
    for (auto& ws : subs)
      asio::post(ws->get_executor(), [w = ws.get(), &closed] {
        boost::system::error_code ec;
        w->next_layer().close(ec);
        ++closed;
      });
    while (closed.load() < subs.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& s : raw_subs) s.close();
  raw_guard.reset();
  raw_thread.join();

  // ---- 3. write path ------------------------------------------------------
  const auto channels = text_vantles_of(db, owner, writers, "w");  // one per writer
  std::atomic<long> written{0};
  std::atomic<bool> stop{false};
  std::atomic<int> finished{0};
  for (int i = 0; i < writers; ++i)
    asio::co_spawn(
        pool.next(),
        [&, i]() -> awaitable<void> {
          auto ws = co_await open_socket(uport, token_for(author.uuid(), "owner"));
          const auto& [wv, wt] = channels[i];
          std::string sub = R"({"type":"subscribe","vantle_id":")" + wv + "\"}";
          co_await ws->async_write(asio::buffer(sub), asio::use_awaitable);
          const std::string msg = R"({"type":"text","vantle_id":")" + wv + R"(","text_vantle_id":")" + wt +
                                  R"(","content":"bench message"})";
          beast::flat_buffer b;
          // Up to `window` messages in flight on the socket. The server still
          // handles a socket's frames one after the other, so the database
          // sees at most one statement per writer, as with pgbench's clients;
          // the window only keeps the echo's way back (NATS, the socket) out
          // of the store-then-publish rate.
          int in_flight = 0;
          while (!stop.load() || in_flight > 0) {
            while (!stop.load() && in_flight < window) {
              co_await ws->async_write(asio::buffer(msg), asio::use_awaitable);
              ++in_flight;
            }
            // Wait for a message to come back: stored, then published.
            co_await ws->async_read(b, asio::use_awaitable);
            auto d = b.data();
            std::string_view f(static_cast<const char*>(d.data()), d.size());
            bool mine = f.starts_with("{\"type\":\"text\"");
            b.consume(b.size());
            if (mine) {
              --in_flight;
              ++written;
            }
          }
          ++finished;
        },
        asio::detached);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  const long w0 = written.load();
  t0 = clock_type::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double gw_writes = static_cast<double>(written.load() - w0) / std::chrono::duration<double>(clock_type::now() - t0).count();
  stop = true;
  while (finished.load() < writers) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const std::string script = "/tmp/realtime_fanout_" + std::to_string(::getpid()) + ".sql";
  {
    std::ofstream f(script);
    f << "INSERT INTO messages (id, text_vantle_id, author_id, content) VALUES (gen_random_uuid(), '"
      << channels[0].second << "', '" << owner << "', 'bench message');\n";
  }
  const std::string cmd = "pgbench -n -M prepared -c " + std::to_string(writers) + " -j " + std::to_string(std::min(writers, 4)) +
                          " -T " + std::to_string(seconds) + " -f " + script + " '" + db.url() + "' 2>/dev/null";
  double pg_tps = 0;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p))
      if (std::string_view(line).starts_with("tps = ")) pg_tps = std::atof(line + 6);
    ::pclose(p);
  }
  std::remove(script.c_str());
  std::printf("write path at %d (window %d): gateway %.0f messages/s, pgbench %.0f inserts/s, ratio %.2f (goal >= 0.6)\n", writers, window,
              gw_writes, pg_tps, pg_tps > 0 ? gw_writes / pg_tps : 0.0);

  server.kill();
  pool.stop();
  return 0;
}
