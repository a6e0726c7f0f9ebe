#pragma once
// Process-wide logging: one sink, per-target levels from a filter.
//
// Targets are hierarchical names ("davrel_server", "davrel_server::db"); a
// directive for a target also covers every target under it. The filter comes
// from DAVREL_LOG (comma-separated `target=level` directives, or a bare level
// for every target); when it is unset or does not parse, the default filter
// shows debug and above for `davrel_server` and the request spans.
#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace davrel::logging {

// The server's own code logs under this target or a module path below it.
inline constexpr std::string_view kAppTarget = "davrel_server";
// Target of the per-request spans of the HTTP frame.
inline constexpr std::string_view kSpanTarget = "davrel_http::request";
// Target of the HTTP server's own connection-level events (accept errors);
// the default filter does not show it.
inline constexpr std::string_view kServerTarget = "davrel_http::server";

struct Directive {
  std::string target;  // empty: applies to every target
  spdlog::level::level_enum level;
};

class Filter {
 public:
  // Parses a directive list; nullopt when any directive is malformed.
  static std::optional<Filter> parse(std::string_view text);
  static Filter default_filter();
  // The most specific directive covering `target` decides; none means off.
  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  std::vector<Directive> directives_;
};

// Installs the sink and the filter (reads DAVREL_LOG and NO_COLOR). Call once
// at process entry; later calls are ignored.
void init();
// Installs a given filter (tests use this instead of the environment).
void init_with(Filter filter, bool color);

// The logger of a target, created on first use with the level the filter
// gives it. Cheap to call repeatedly; cache it in hot paths.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Writes out everything queued; call before ending the process abruptly.
void flush();

}  // namespace davrel::logging
