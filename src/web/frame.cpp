/*
 * Wraps route dispatch in cross-origin headers and request logging. make_service builds one shared
 * frame, and each request then runs through serve, which builds the log span and judges the origin
 * while it still holds the request, answers OPTIONS itself or awaits the table, then sets headers
 * and logs the outcome. is_allowed_origin decides which origins are echoed back;
 * is_cookie_origin_allowed starts from it and adds a same-host fallback.
 */
#include "web/frame.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/host.hpp"
#include "common/logging.hpp"
#include "web/redact.hpp"

namespace davrel::web {

using boost::asio::awaitable;

namespace {

constexpr std::string_view kAllowMethods = "GET,POST,PATCH,DELETE,OPTIONS";
constexpr std::string_view kAllowHeaders = "content-type,authorization,accept";
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// Shared as const by all requests of a service. The counter sits behind a pointer so that it can
// still be raised, and so that Frame stays movable, which std::atomic is not.
struct Frame {
  std::shared_ptr<const RouteTable> table;
  Domains domains;
  std::shared_ptr<spdlog::logger> log;
  // Answers with a 5xx status that their clients had left before.
  std::shared_ptr<std::atomic<std::uint64_t>> unread = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Both parameters are taken by value so that the coroutine owns them while suspended; references
// could dangle once the calling lambda returns.
awaitable<http::Response> serve(std::shared_ptr<const Frame> f, http::Request req) {
  const auto start = std::chrono::steady_clock::now();
  spdlog::logger& log = *f->log;
  const bool debug = log.should_log(spdlog::level::debug);
  // Must cover the info and error lines at the end: they print the span, which cannot be built
  // once the request has been moved into dispatch.
  const bool error = log.should_log(spdlog::level::err) || log.should_log(spdlog::level::info);
  std::string span;  // built only when something will be written
  if (debug || error) {
    span = "request{method=";
    span += loggable_text(req.method);
    span += " uri=";
    span += f->table->loggable_target(req.target);
    span += " version=";
    span += http::version_text(req.version);
    span += '}';
  }
  if (debug) log.debug("{}: started processing request", span);

  std::string allow_origin;
  bool allowed = false;
  if (auto origin = req.headers.get("origin"); origin && is_allowed_origin(*origin, f->domains)) {
    allowed = true;
    allow_origin = std::string(*origin);
  }

  // Kept to tell, once answered, whether anyone will read the answer.
  auto client_left = req.client_left;
  http::Response resp;
  if (req.method == "OPTIONS") {
    // Preflight: answered here for any path, before routing and guards.
    resp = http::Response::empty(200);
    resp.headers.set("access-control-allow-methods", std::string(kAllowMethods));
    resp.headers.set("access-control-allow-headers", std::string(kAllowHeaders));
  } else {
    resp = co_await f->table->dispatch(std::move(req));
  }
  // The origin is echoed because browsers refuse a wildcard for requests with credentials. A
  // refused origin is not echoed, so the browser keeps the answer from the page.
  if (allowed) resp.headers.set("access-control-allow-origin", std::move(allow_origin));
  resp.headers.set("access-control-allow-credentials", "true");
  // Sent for refused origins too: the answer differs by origin, so a cache must not reuse one
  // origin's answer for another.
  resp.headers.add("vary", std::string(kVary));

  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (debug) log.debug("{}: finished processing request latency={} ms status={}", span, ms, resp.status);
  if (resp.status >= 500 && resp.status <= 599) {
    if (client_left && client_left()) {
      // Nobody will read it (the client left while its request waited or
      // ran): no fault of the server, but counted, as many such answers
      // tell of a proxy or clients that drop connections.
      const auto n = f->unread->fetch_add(1, std::memory_order_relaxed) + 1;
      if (log.should_log(spdlog::level::info))
        log.info("{}: client left before its answer status={} latency={} ms ({} such answers so far)", span,
                 resp.status, ms, n);
    } else if (error) {
      log.error("{}: response failed classification=Status code: {} {} latency={} ms", span, resp.status,
                http::reason_phrase(resp.status), ms);
    }
  }
  co_return resp;
}

}  // namespace

bool is_allowed_origin(std::string_view value, const Domains& d) noexcept {
  if (value.empty() || !http::is_visible_ascii(value)) return false;
  if (value == kDevOrigin) return true;
  constexpr std::string_view https = "https://";
  if (!value.starts_with(https)) return false;
  const std::string_view host = value.substr(https.size());
  // An unset domain adds no rule (it would otherwise accept "https://x.").
  auto exactly = [&](std::string_view prefix, std::string_view domain) {
    // The size test stops prefix and domain from overlapping: with "app." and domain "app.x", host
    // "app.x" passes both text tests but has 5 characters, not 9.
    return !domain.empty() && host.size() == prefix.size() + domain.size() && host.starts_with(prefix) &&
           host.ends_with(domain);
  };
  if (exactly("", d.site) || exactly("www.", d.site) || exactly("app.", d.chat)) return true;
  return is_subdomain_of(host, d.site) || is_subdomain_of(host, d.chat) ||
         is_subdomain_of(host, d.app);
}

bool is_cookie_origin_allowed(std::string_view origin, std::optional<std::string_view> host,
                              const Domains& d) noexcept {
  if (is_allowed_origin(origin, d)) return true;
  if (!d.chat.empty() || !host || host->empty() || !http::is_visible_ascii(*host)) return false;
  auto own = [&](std::string_view scheme) {
    return origin.size() == scheme.size() + host->size() && origin.starts_with(scheme) && origin.ends_with(*host);
  };
  return own("http://") || own("https://");
}

http::Service make_service(std::shared_ptr<const RouteTable> table, Domains domains) {
  auto frame = std::make_shared<const Frame>(
      Frame{std::move(table), std::move(domains), logging::get(logging::kSpanTarget)});
  // Each call copies the shared pointer, so a running request keeps the frame alive even if the
  // service is destroyed.
  return [frame](http::Request req) { return serve(frame, std::move(req)); };
}

}  // namespace davrel::web
