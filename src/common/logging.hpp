#pragma once
// Process-wide logging: one sink, per-target levels from a filter.
//
// Targets are hierarchical names ("davrel_server", "davrel_server::db"); a
// directive for a target also covers every target under it. The filter comes
// from DAVREL_LOG (comma-separated `target=level` directives, or a bare level
// for every target); when it is unset or does not parse, the default filter
// shows debug and above for `davrel_server` and the request spans. A value
// that does not parse is reported on standard error at start-up, so a typo
// never silences the server.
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
  bool bare = false;  // written as a target alone (every level)
};

class Filter {
 public:
  // Parses a directive list; nullopt when any directive is malformed.
  static std::optional<Filter> parse(std::string_view text);
  // The same, and on failure `problem` says which directive and why.
  static std::optional<Filter> parse(std::string_view text, std::string& problem);
  static Filter default_filter();
  // The most specific directive covering `target` decides; none means off.
  spdlog::level::level_enum level_for(std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// The text of the default filter, for messages.
inline constexpr std::string_view kDefaultFilterText = "davrel_server=debug,davrel_http::request=debug";

// The filter DAVREL_LOG asks for (`value`, nullopt when unset): unset gives
// the default filter; a value that does not parse gives the default filter
// and a one-line `warning` naming the faulty directive.
// Beyond the grammar, a bare word that is neither a level nor one of this
// server's targets (they all start with "davrel_") counts as an unknown
// level: taken as a target it would switch every line off.
Filter filter_from_setting(std::optional<std::string_view> value, std::string& warning);

// Installs the sink and the filter from the DAVREL_LOG setting (a bad one
// is reported on standard error). Colour only when standard output is a
// terminal and `no_color` is false. Call once at process entry; later calls
// are ignored.
void init(std::optional<std::string_view> filter_setting, bool no_color);
// Installs a given filter (tests use this instead of the environment).
void init_with(Filter filter, bool color);

// The logger of a target, created on first use with the level the filter
// gives it. Cheap to call repeatedly; cache it in hot paths.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Writes out everything queued; call before ending the process abruptly.
void flush();

}  // namespace davrel::logging
