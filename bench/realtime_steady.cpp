// Realtime gateway under steady streams and a reconnect storm. Runs the real
// server binary (RT_SERVER; RT_SERVER_CPUS pins it with taskset, e.g. "0,1")
// against the test services and reports, for each row:
//
//  steady N×R: N sockets subscribed to one vantle, R text events per second
//    published on NATS for RT_SECONDS (20) s, each carrying a sequence number
//    and its send time: deliveries lost (in all, and the most any one
//    subscriber lost), sockets closed by the server, p50/p99/max latency,
//    the server's CPU (from /proc: user + system of all its threads) in cores
//    and per delivery, and the bench's own CPU (so that a bench at its limit
//    shows itself).
//  storm N in T: N sockets connect within T s into one vantle while
//    RT_STORM_RATE (20) text events per second flow: sockets closed, text
//    events lost (every event from the first a socket received on is owed
//    to it), sockets missing an "online" presence they are owed
//    (that of every user who began connecting 1 s or more after it
//    subscribed), the server's CPU until it is quiet again, and the slowest
//    GET /health, polled every 100 ms throughout.
//
// Needs DAVREL_TEST_DATABASE_URL, DAVREL_TEST_VALKEY_URL, DAVREL_TEST_NATS_URL
// (scripts/services.sh env test). Settings: RT_STEADY ("2000x50,2000x200":
// rows of sockets×events per second), RT_STORM ("5000x10": sockets×seconds),
// either set empty to skip its rows; RT_SECONDS, RT_STORM_RATE,
// RT_CLIENT_THREADS (4).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "domains/realtime/events/events.hpp"
#include "http/server.hpp"
#include "nats/client.hpp"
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

[[noreturn]] void fail(const std::string& why) { bench::fail("realtime_steady", why); }

// CPU seconds (user + system) of a process, all its threads.
double cpu_seconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Every frame the bench's sockets read.
std::atomic<long> g_frames{0};

// Waits until, over a second, the server used under 3 % of a core and the
// bench's sockets read nothing (a server waiting for a slow client is idle
// too), at most `bound`; the time it took.
double wait_quiet(int pid, std::chrono::seconds bound) {
  const auto start = clock_type::now();
  double last = cpu_seconds(pid);
  long frames = g_frames.load();
  while (clock_type::now() - start < bound) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double now = cpu_seconds(pid);
    const long f = g_frames.load();
    if (now - last < 0.03 && f == frames) break;
    last = now;
    frames = f;
  }
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// One subscriber's view: which events arrived, with their latencies, and
// which users' "online" presence.
struct Sub {
  std::unique_ptr<Ws> ws;
  std::vector<std::uint8_t> seen;      // by event sequence number
  std::vector<float> latency_ms;       // of the events while recording
  std::vector<std::uint8_t> online_of;  // by user index
  std::atomic<bool> ended{false};
  std::int64_t subscribed_ns = 0;
};

struct Shared {
  std::atomic<bool> recording{false};
  std::atomic<long> delivered{0};
  std::atomic<long> ended{0};
  int users = 0;
};

// "content":"t<ns>:<seq>"
void on_frame(Sub& s, Shared& sh, std::string_view f) {
  if (f.starts_with("{\"type\":\"text\"")) {
    auto at = f.find("\"content\":\"t");
    if (at == std::string_view::npos) return;
    const char* p = f.data() + at + 12;
    char* end = nullptr;
    const long long sent = std::strtoll(p, &end, 10);
    const long seq = std::strtol(end + 1, nullptr, 10);
    if (seq >= 0 && static_cast<std::size_t>(seq) < s.seen.size()) s.seen[seq] = 1;
    sh.delivered.fetch_add(1, std::memory_order_relaxed);
    if (sh.recording.load(std::memory_order_relaxed))
      s.latency_ms.push_back(static_cast<float>(static_cast<double>(now_ns() - sent) / 1e6));
    return;
  }
  if (f.starts_with("{\"type\":\"presence\"") && f.find("\"online\"") != std::string_view::npos) {
    auto at = f.find("\"username\":\"sub");
    if (at == std::string_view::npos) return;
    const long i = std::strtol(f.data() + at + 15, nullptr, 10) - 1;
    if (i >= 0 && i < static_cast<long>(s.online_of.size())) s.online_of[i] = 1;
  }
}

awaitable<void> read_all(Sub* s, Shared* sh) {
  beast::flat_buffer b;
  boost::system::error_code ec;
  for (;;) {
    co_await s->ws->async_read(b, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      s->ended = true;
      ++sh->ended;
      co_return;
    }
    auto d = b.data();
    g_frames.fetch_add(1, std::memory_order_relaxed);
    on_frame(*s, *sh, std::string_view(static_cast<const char*>(d.data()), d.size()));
    b.consume(b.size());
  }
}

// The slowest GET /health answer while it runs, polled every 100 ms.
struct HealthPoll {
  std::atomic<bool> stop{false};
  std::atomic<double> worst_ms{0};
  std::atomic<int> failed{0};
  std::thread t;
  explicit HealthPoll(std::uint16_t port) {
    t = std::thread([this, port] {
      asio::io_context io;
      while (!stop) {
        const auto start = clock_type::now();
        boost::system::error_code ec;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        if (!ec) asio::write(s, asio::buffer(req), ec);
        asio::streambuf in;
        if (!ec) asio::read_until(s, in, "\r\n\r\n", ec);
        if (ec) ++failed;
        const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
        if (ms > worst_ms) worst_ms = ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~HealthPoll() {
    stop = true;
    t.join();
  }
};

// Runs `n` coroutines made by `make(i)` on the pool, at most `window` at once.
template <class Make>
void run_all(http::IoPool& pool, int n, int window, Make make) {
  // The window's coroutines use these until each has ended, not only until
  // the last connection is done: run_all waits for both.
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
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            auto status = g_server ? g_server->wait(std::chrono::milliseconds(0)) : std::nullopt;
            fail(std::string("a connection failed: ") + x.what() +
                 (status ? " (the server exited with " + std::to_string(*status) + ")\n" + g_server->err().substr(0, 4000)
                         : ""));
          }
        });
  while (done.load() < n || ended.load() < window) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::vector<std::pair<int, int>> rows_of(const std::string& text) {
  std::vector<std::pair<int, int>> out;
  std::istringstream in(text);
  for (std::string row; std::getline(in, row, ',');) {
    auto x = row.find('x');
    if (x != std::string::npos) out.emplace_back(std::atoi(row.c_str()), std::atoi(row.c_str() + x + 1));
  }
  return out;
}

}  // namespace

int main() {
  http::ignore_sigpipe();
  // Set but empty skips the rows.
  auto setting = [](const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return std::string(v ? v : fallback);
  };
  const auto steady_rows = rows_of(setting("RT_STEADY", "2000x50,2000x200"));
  const auto storm_rows = rows_of(setting("RT_STORM", "5000x10"));
  const int seconds = env_int("RT_SECONDS", 20);
  const int storm_rate = env_int("RT_STORM_RATE", 20);
  const std::string nats_url = env_or("DAVREL_TEST_NATS_URL", "");
  if (nats_url.empty()) fail("DAVREL_TEST_NATS_URL is not set (see scripts/services.sh env test)");
  int users = 1;
  for (auto [n, r] : steady_rows) users = std::max(users, n);
  for (auto [n, t] : storm_rows) users = std::max(users, n);

  test::TestDatabase db;
  const int port = test::free_port();
  std::string binary = env_or("RT_SERVER", DAVREL_SOURCE_DIR "/build/davrel_server");
  const std::string cpus = env_or("RT_SERVER_CPUS", "");
  if (!cpus.empty()) {
    // taskset execs the server: the pid stays the server's.
    const std::string wrapper = "/tmp/realtime_steady_" + std::to_string(::getpid()) + ".sh";
    std::ofstream(wrapper) << "#!/bin/sh\nexec taskset -c " << cpus << " " << binary << "\n";
    ::chmod(wrapper.c_str(), 0755);
    binary = wrapper;
  }
  test::ServerProcess server(binary, {{"DATABASE_URL", db.url()},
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
  const int spid = server.pid();
  http::IoPool pool(static_cast<std::size_t>(env_int("RT_CLIENT_THREADS", 4)));

  const std::string owner = db.scalar(
      "INSERT INTO users (email, password_hash, display_name, username) VALUES ('o@example.com', 'x', 'o', 'owner') "
      "RETURNING id");
  const std::string vantle =
      db.scalar("INSERT INTO vantles (name, slug, owner_id) VALUES ('Bench', 'bench', '" + owner + "') RETURNING id");
  const std::string text_vantle =
      db.scalar("INSERT INTO text_vantles (vantle_id, name) VALUES ('" + vantle + "', 'general') RETURNING id");
  db.exec("INSERT INTO users (email, password_hash, display_name, username) SELECT 's' || g || '@example.com', 'x', "
          "'s' || g, 'sub' || g FROM generate_series(1, " + std::to_string(users) + ") g");
  db.exec("INSERT INTO vantle_members (vantle_id, user_id) SELECT '" + vantle +
          "', id FROM users WHERE username LIKE 'sub%'");
  std::vector<std::string> ids(users);
  {
    auto all = db.scalar("SELECT string_agg(substr(username, 4) || ' ' || id::text, E'\\n') FROM users WHERE username LIKE 'sub%'");
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) {
      const int i = std::atoi(line.c_str()) - 1;
      if (i >= 0 && i < users) ids[i] = line.substr(line.find(' ') + 1);
    }
  }

  auto nc = nats::Client::connect(nats_url);
  if (!nc) fail("nats");
  const VantleId v(*Uuid::parse(vantle));
  const TextVantleId tv(*Uuid::parse(text_vantle));
  const UserId author(*Uuid::parse(owner));
  const std::string subject = realtime::subjects::text(v, tv);
  auto payload = [&](long seq) {
    return realtime::event::text(MessageId(Uuid::random_v4()), v, tv, author, "owner",
                                 "t" + std::to_string(now_ns()) + ":" + std::to_string(seq), now());
  };
  const std::string subscribe = R"({"type":"subscribe","vantle_id":")" + vantle + "\"}";

  auto connect = [&](Sub& s, int i, Shared& sh) -> awaitable<void> {
    s.ws = co_await open_socket(uport, token_for(*Uuid::parse(ids[i]), "sub" + std::to_string(i + 1)));
    co_await s.ws->async_write(asio::buffer(subscribe), asio::use_awaitable);
    s.subscribed_ns = now_ns();
    asio::co_spawn(s.ws->get_executor(), read_all(&s, &sh), asio::detached);
  };
  // Each socket is closed on its own executor (its reading coroutine runs
  // there, and a socket is not to be used from two threads at once), and
  // the subscribers go only once every reader has ended.
  auto close_all = [&](std::vector<std::unique_ptr<Sub>>& subs) {
    for (auto& s : subs) {
      if (!s->ws) continue;
      asio::post(s->ws->get_executor(), [ws = s->ws.get()] {
        boost::system::error_code ec;
        ws->next_layer().close(ec);
      });
    }
    const auto until = clock_type::now() + std::chrono::seconds(60);
    for (auto& s : subs)
      while (s->ws && !s->ended && clock_type::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    wait_quiet(spid, std::chrono::seconds(120));
    subs.clear();
  };

  // ---- steady streams ------------------------------------------------------
  for (auto [n, rate] : steady_rows) {
    const long total = static_cast<long>(rate) * seconds;
    Shared sh;
    std::vector<std::unique_ptr<Sub>> subs;
    for (int i = 0; i < n; ++i) {
      subs.push_back(std::make_unique<Sub>());
      subs.back()->seen.assign(total, 0);
    }
    run_all(pool, n, 100, [&](int i) { return connect(*subs[i], i, sh); });
    wait_quiet(spid, std::chrono::seconds(120));  // the presence of everyone connecting
    sh.recording = true;
    const double s0 = cpu_seconds(spid), b0 = cpu_seconds(::getpid());
    const auto start = clock_type::now();
    const auto gap = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate));
    auto next = start;
    for (long seq = 0; seq < total; ++seq) {
      std::this_thread::sleep_until(next);
      while (!nc->publish(subject, payload(seq))) std::this_thread::yield();
      next += gap;
    }
    const long want = total * n;
    const auto until = clock_type::now() + std::chrono::seconds(10);
    while (sh.delivered.load() < want && clock_type::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The load's span: from the first publish to the last delivery (or the
    // end of the wait, when some never came).
    const double wall = std::chrono::duration<double>(clock_type::now() - start).count();
    const double s1 = cpu_seconds(spid), b1 = cpu_seconds(::getpid());
    sh.recording = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long lost = 0, worst_lost = 0;
    std::vector<float> lat;
    for (auto& s : subs) {
      long l = total - std::count(s->seen.begin(), s->seen.end(), 1);
      lost += l;
      worst_lost = std::max(worst_lost, l);
      lat.insert(lat.end(), s->latency_ms.begin(), s->latency_ms.end());
    }
    std::vector<double> l(lat.begin(), lat.end());
    const long delivered = want - lost;
    std::printf(
        "steady %d sockets x %d events/s for %d s: %ld of %ld deliveries lost (most by one socket %ld), %ld sockets "
        "closed; latency p50 %.2f ms p99 %.2f ms max %.2f ms; server CPU %.2f s = %.2f cores, %.2f us per delivery; "
        "bench CPU %.2f cores\n",
        n, rate, seconds, lost, want, worst_lost, sh.ended.load(), percentile(l, 0.5), percentile(l, 0.99),
        l.empty() ? 0.0 : *std::max_element(l.begin(), l.end()), s1 - s0, (s1 - s0) / wall,
        delivered > 0 ? (s1 - s0) * 1e6 / static_cast<double>(delivered) : 0.0, (b1 - b0) / wall);
    std::fflush(stdout);
    close_all(subs);
  }

  // ---- reconnect storm -----------------------------------------------------
  for (auto [n, within] : storm_rows) {
    const long max_events = static_cast<long>(storm_rate) * (within + 200);
    Shared sh;
    std::vector<std::unique_ptr<Sub>> subs;
    std::vector<std::int64_t> began(n, 0);
    for (int i = 0; i < n; ++i) {
      subs.push_back(std::make_unique<Sub>());
      subs.back()->seen.assign(max_events, 0);
      subs.back()->online_of.assign(n, 0);
    }
    std::vector<std::int64_t> published_ns;
    published_ns.reserve(max_events);
    std::atomic<bool> stop_text{false};
    std::atomic<long> published{0};
    HealthPoll health(uport);
    const double s0 = cpu_seconds(spid), b0 = cpu_seconds(::getpid());
    const auto start = clock_type::now();
    std::thread texts([&] {
      const auto gap = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / storm_rate));
      auto next = clock_type::now();
      for (long seq = 0; seq < max_events && !stop_text; ++seq) {
        std::this_thread::sleep_until(next);
        published_ns.push_back(now_ns());
        while (!nc->publish(subject, payload(seq))) std::this_thread::yield();
        published = seq + 1;
        next += gap;
      }
    });
    // Connection i begins at i × within / n.
    std::atomic<int> connected{0};
    for (int i = 0; i < n; ++i) {
      const auto at = start + std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * within * i / n));
      std::this_thread::sleep_until(at);
      began[i] = now_ns();
      asio::co_spawn(
          pool.next(),
          [&, i]() -> awaitable<void> {
            co_await connect(*subs[i], i, sh);
            ++connected;
          },
          [&](std::exception_ptr e) {
            if (e) {
              ++sh.ended;
              ++connected;
            }
          });
    }
    const double connect_s = std::chrono::duration<double>(clock_type::now() - start).count();
    while (connected.load() < n && clock_type::now() - start < std::chrono::seconds(within + 60))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double all_connected_s = std::chrono::duration<double>(clock_type::now() - start).count();
    // Text keeps flowing for 5 s more; then the server is left to finish.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    stop_text = true;
    texts.join();
    const double settle_s = wait_quiet(spid, std::chrono::seconds(300));
    const double wall = std::chrono::duration<double>(clock_type::now() - start).count();
    const double s1 = cpu_seconds(spid), b1 = cpu_seconds(::getpid());
    health.stop = true;
    const long events = published.load();
    long lost = 0, worst_lost = 0, presence_short = 0, presence_missing = 0, never = 0;
    for (int i = 0; i < n; ++i) {
      auto& s = *subs[i];
      if (!s.subscribed_ns) continue;
      // Owed: every event from the first that reached the socket (its
      // subscription was in place by then) to the last published.
      long first = 0;
      while (first < events && !s.seen[first]) ++first;
      if (first == events) ++never;
      long l = 0;
      for (long e = first; e < events; ++e)
        if (!s.seen[e]) ++l;
      lost += l;
      worst_lost = std::max(worst_lost, l);
      long missing = 0;
      for (int j = 0; j < n; ++j)
        if (j != i && began[j] >= s.subscribed_ns + 1'000'000'000 && !s.online_of[j]) ++missing;
      presence_missing += missing;
      if (missing) ++presence_short;
    }
    std::printf(
        "storm %d sockets in %d s (%.1f s to start them, all connected at %.1f s) with %d text events/s: %ld sockets "
        "closed; %ld text deliveries lost (most by one socket %ld; %ld sockets got none); %ld sockets missing %ld owed presence events; "
        "server CPU %.2f s over %.1f s (quiet %.1f s after the text stopped); bench CPU %.2f cores; /health worst %.1f ms "
        "(%d failed)\n",
        n, within, connect_s, all_connected_s, storm_rate, sh.ended.load(), lost, worst_lost, never, presence_short,
        presence_missing, s1 - s0, wall, settle_s, (b1 - b0) / wall, health.worst_ms.load(), health.failed.load());
    std::fflush(stdout);
    close_all(subs);
  }

  server.kill();
  pool.stop();
  return 0;
}
