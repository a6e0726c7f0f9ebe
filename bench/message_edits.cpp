// The edit and delete path of the realtime gateway, measured against the
// server of an earlier commit side by side.
//
// Each of ME_WRITERS sockets (16) has a text vantle of its own and goes
// round: it sends a message ("text"), edits it ("text_edit") and deletes it
// ("text_delete"), each time waiting for the event to come back to it over
// NATS before the next step. Rounds of ME_SECONDS (5) alternate between the
// base server (ME_BASE_SERVER, required: a Release davrel_server built from
// the earlier commit) and the current one (ME_SERVER, build-rel's), each on
// a fresh throw-away database, ME_ROUNDS (5) rounds each. It prints the
// rounds, the median rates (cycles per second) and their ratio, and the
// median p99 of each step.
//
// Needs DAVREL_TEST_DATABASE_URL, DAVREL_TEST_VALKEY_URL, DAVREL_TEST_NATS_URL
// (scripts/services.sh env test). The database schema is the current
// tree's: the base must know all of its migrations.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"
#include "ws_bench.hpp"

namespace asio = boost::asio;
using namespace davrel;
using namespace davrel::bench;
using asio::awaitable;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr std::array<const char*, 3> kSteps = {"text", "text_edit", "text_delete"};

struct Outcome {
  double cycles_per_s = 0;
  std::array<double, 3> p99_ms{};  // per step, as kSteps
};

// Waits for the event of type `type` to come back; presence and the like
// pass by. An error frame ends the run: the path under test failed.
awaitable<std::string> wait_for(Ws& ws, std::string_view type) {
  const std::string head = "{\"type\":\"" + std::string(type) + "\"";
  boost::beast::flat_buffer b;
  for (;;) {
    co_await ws.async_read(b, asio::use_awaitable);
    std::string frame(static_cast<const char*>(b.data().data()), b.size());
    b.consume(b.size());
    if (frame.starts_with(head)) co_return frame;
    if (frame.starts_with("{\"type\":\"error\"")) throw std::runtime_error("error frame: " + frame);
  }
}

// The value of the string member `name` of a flat JSON object.
std::string member(const std::string& frame, const std::string& name) {
  const auto key = "\"" + name + "\":\"";
  const auto at = frame.find(key);
  if (at == std::string::npos) throw std::runtime_error("no " + name + " in " + frame);
  const auto from = at + key.size();
  return frame.substr(from, frame.find('"', from) - from);
}

Outcome run_round(const std::string& binary, int writers, int seconds) {
  test::TestDatabase db;
  const int port = test::free_port();
  test::ServerProcess server(binary, {{"DATABASE_URL", db.url()},
                                      {"NATS_URL", test::need_env("DAVREL_TEST_NATS_URL")},
                                      {"VALKEY_URL", test::need_env("DAVREL_TEST_VALKEY_URL")},
                                      {"HOST", "127.0.0.1"},
                                      {"PORT", std::to_string(port)},
                                      {"JWT_SECRET", kSecret},
                                      {"DAVREL_LOG", "davrel_server=info,davrel_server::realtime=warn,davrel_http=warn"},
                                      {"NO_COLOR", "1"}});
  if (!server.wait_for_output("Listening on", std::chrono::seconds(60)))
    throw std::runtime_error(binary + " did not start: " + server.err());

  const auto owner = db.scalar(
      "INSERT INTO users (email, password_hash, display_name, username) VALUES ('o@example.com', 'x', 'o', 'owner') "
      "RETURNING id");
  const auto channels = text_vantles_of(db, owner, writers, "e");  // one per writer
  const auto token = token_for(Uuid::parse(owner).value(), "owner");

  http::IoPool pool(4);
  std::atomic<long> cycles{0};
  std::atomic<bool> recording{false}, stop{false};
  std::atomic<int> finished{0};
  std::mutex mu;
  std::array<std::vector<double>, 3> latency_ms;
  std::string failure;
  for (int i = 0; i < writers; ++i)
    asio::co_spawn(
        pool.next(),
        [&, i]() -> awaitable<void> {
          auto ws = co_await open_socket(static_cast<std::uint16_t>(port), token);
          const auto& [v, t] = channels[i];
          const std::string sub = R"({"type":"subscribe","vantle_id":")" + v + "\"}";
          co_await ws->async_write(asio::buffer(sub), asio::use_awaitable);
          const std::string where = R"("vantle_id":")" + v + R"(","text_vantle_id":")" + t + "\"";
          std::array<double, 3> took{};
          while (!stop.load()) {
            auto at = clock_type::now();
            auto step = [&](int k) {
              const auto now = clock_type::now();
              took[k] = std::chrono::duration<double, std::milli>(now - at).count();
              at = now;
            };
            const std::string send = R"({"type":"text",)" + where + R"(,"content":"bench message"})";
            co_await ws->async_write(asio::buffer(send), asio::use_awaitable);
            const auto id = member(co_await wait_for(*ws, "text"), "id");
            step(0);
            const std::string edit =
                R"({"type":"text_edit",)" + where + R"(,"message_id":")" + id + R"(","content":"edited"})";
            co_await ws->async_write(asio::buffer(edit), asio::use_awaitable);
            co_await wait_for(*ws, "text_edit");
            step(1);
            const std::string del = R"({"type":"text_delete",)" + where + R"(,"message_id":")" + id + "\"}";
            co_await ws->async_write(asio::buffer(del), asio::use_awaitable);
            co_await wait_for(*ws, "text_delete");
            step(2);
            if (recording.load()) {
              ++cycles;
              std::lock_guard lk(mu);
              for (int k = 0; k < 3; ++k) latency_ms[k].push_back(took[k]);
            }
          }
        },
        [&](std::exception_ptr e) {
          if (e) try {
              std::rethrow_exception(e);
            } catch (const std::exception& x) {
              std::lock_guard lk(mu);
              failure = x.what();
            }
          ++finished;
        });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  recording = true;
  const auto t0 = clock_type::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  recording = false;
  const double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
  stop = true;
  while (finished.load() < writers) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server.kill();
  pool.stop();
  if (!failure.empty()) throw std::runtime_error(binary + ": " + failure);
  Outcome out;
  out.cycles_per_s = static_cast<double>(cycles.load()) / elapsed;
  for (int k = 0; k < 3; ++k) out.p99_ms[k] = percentile(latency_ms[k], 0.99);
  return out;
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace

int main() {
  http::ignore_sigpipe();
  const std::string base = env_or("ME_BASE_SERVER", "");
  const std::string current = env_or("ME_SERVER", DAVREL_SOURCE_DIR "/build-rel/davrel_server");
  const int writers = env_int("ME_WRITERS", 16);
  const int seconds = env_int("ME_SECONDS", 5);
  const int rounds = env_int("ME_ROUNDS", 5);
  if (base.empty()) {
    std::fprintf(stderr, "message_edits: ME_BASE_SERVER (the earlier commit's davrel_server) is not set\n");
    return 2;
  }
  try {
    std::array<std::vector<Outcome>, 2> sides;  // base, current
    for (int r = 1; r <= rounds; ++r)
      for (int s = 0; s < 2; ++s) {
        auto o = run_round(s == 0 ? base : current, writers, seconds);
        std::printf("round %d %-7s %8.0f cycles/s, p99 ms: send %.1f, edit %.1f, delete %.1f\n", r,
                    s == 0 ? "base" : "current", o.cycles_per_s, o.p99_ms[0], o.p99_ms[1], o.p99_ms[2]);
        std::fflush(stdout);
        sides[s].push_back(o);
      }
    auto med = [&](int s, auto field) {
      std::vector<double> v;
      for (const auto& o : sides[s]) v.push_back(field(o));
      return median(v);
    };
    const double b = med(0, [](const Outcome& o) { return o.cycles_per_s; });
    const double c = med(1, [](const Outcome& o) { return o.cycles_per_s; });
    std::printf("median over %d rounds, %d writers: base %.0f, current %.0f cycles/s (send, edit, delete), ratio %.3f\n",
                rounds, writers, b, c, b > 0 ? c / b : 0.0);
    for (int k = 0; k < 3; ++k) {
      const double pb = med(0, [k](const Outcome& o) { return o.p99_ms[k]; });
      const double pc = med(1, [k](const Outcome& o) { return o.p99_ms[k]; });
      std::printf("  p99 of %-11s base %6.1f ms, current %6.1f ms, ratio %.2f\n", kSteps[k], pb, pc,
                  pb > 0 ? pc / pb : 0.0);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "message_edits: %s\n", e.what());
    return 1;
  }
  return 0;
}
