#pragma once
// What the realtime benchmarks share: their settings from the environment,
// tokens for accounts made straight in the database, and a signed-in
// WebSocket to the server under test.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "domains/accounts/jwt.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

namespace davrel::bench {

// The signing secret the benchmarks start their servers with.
inline constexpr const char* kSecret = "realtime-bench-secret";

inline std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}
inline int env_int(const char* name, int fallback) {
  return std::atoi(env_or(name, std::to_string(fallback).c_str()).c_str());
}

inline long rss_kib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

using Ws = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// A socket signed in with `token`, past its own presence event.
inline boost::asio::awaitable<std::unique_ptr<Ws>> open_socket(std::uint16_t port, std::string token) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<Ws>(ex);
  co_await ws->next_layer().async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_await ws->async_handshake("127.0.0.1", "/api/v1/ws/connect?token=" + token, asio::use_awaitable);
  boost::beast::flat_buffer b;
  co_await ws->async_read(b, asio::use_awaitable);  // own presence
  co_return ws;
}

// `n` vantles of `owner`, each with `owner` as member and one text vantle:
// (vantle id, text vantle id) each, slugs `prefix`0, `prefix`1, ...
inline std::vector<std::pair<std::string, std::string>> text_vantles_of(test::TestDatabase& db,
                                                                       const std::string& owner, int n,
                                                                       const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < n; ++i) {
    auto v = db.scalar("INSERT INTO vantles (name, slug, owner_id) VALUES ('" + prefix + "', '" + prefix +
                       std::to_string(i) + "', '" + owner + "') RETURNING id");
    db.exec("INSERT INTO vantle_members (vantle_id, user_id) VALUES ('" + v + "', '" + owner + "')");
    out.emplace_back(v, db.scalar("INSERT INTO text_vantles (vantle_id, name) VALUES ('" + v +
                                  "', 'general') RETURNING id"));
  }
  return out;
}

inline std::string token_for(const Uuid& id, const std::string& name) {
  return *auth::jwt::create_access_token(UserId(id), name, name + "@example.com", kSecret);
}

// The server under test; ended by fail(), since exit() runs no destructor
// of main's and would leave it running.
inline test::ServerProcess* g_server = nullptr;

// Ends the bench (`program` names it) with `why`, killing the server first.
[[noreturn]] inline void fail(const char* program, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program, why.c_str());
  if (g_server) g_server->kill();
  std::exit(1);
}

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace davrel::bench
