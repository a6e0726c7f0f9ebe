#include "common/logging.hpp"

#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace davrel::logging {
namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  std::string l(s);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "trace") return spdlog::level::trace;
  if (l == "debug") return spdlog::level::debug;
  if (l == "info") return spdlog::level::info;
  if (l == "warn") return spdlog::level::warn;
  if (l == "error") return spdlog::level::err;
  if (l == "off") return spdlog::level::off;
  return std::nullopt;
}

bool is_target_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
}

// True when `target` is `prefix` or lies under it (`prefix::…`).
bool covers(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

struct State {
  std::mutex mu;
  bool initialised = false;
  Filter filter = Filter::default_filter();
  std::vector<spdlog::sink_ptr> sinks;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

State& state() {
  static State* s = new State();  // never destroyed: loggers outlive static teardown
  return *s;
}

std::shared_ptr<spdlog::logger> make_logger(State& s, const std::string& target) {
  std::shared_ptr<spdlog::logger> lg;
  if (s.pool) {
    lg = std::make_shared<spdlog::async_logger>(target, s.sinks.begin(), s.sinks.end(), s.pool,
                                                spdlog::async_overflow_policy::block);
  } else {
    lg = std::make_shared<spdlog::logger>(target, s.sinks.begin(), s.sinks.end());
  }
  lg->set_level(s.filter.level_for(target));
  lg->flush_on(spdlog::level::err);
  return lg;
}

void install(State& s, Filter filter, bool color) {
  s.filter = std::move(filter);
  spdlog::sink_ptr sink;
  if (color) {
    sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always);
  } else {
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  }
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc));
  s.sinks = {sink};
  // Logging happens on the I/O threads; a background writer keeps the
  // terminal's speed off the request path. Loggers handed out earlier keep
  // working: they get the new sink and level, and the writer stays.
  if (!s.pool) s.pool = std::make_shared<spdlog::details::thread_pool>(16384, 1);
  for (auto& [target, lg] : s.loggers) {
    lg->sinks() = s.sinks;
    lg->set_level(s.filter.level_for(target));
  }
  s.initialised = true;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  std::string ignored;
  return parse(text, ignored);
}

std::optional<Filter> Filter::parse(std::string_view text, std::string& problem) {
  auto malformed = [&](std::string_view d, std::string_view why) {
    problem = "malformed directive \"" + std::string(d) + "\" (" + std::string(why) + ")";
  };
  Filter f;
  size_t pos = 0;
  bool any = false;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view d = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    // Blanks around a directive are tolerated; empty directives are skipped.
    while (!d.empty() && (d.front() == ' ' || d.front() == '\t')) d.remove_prefix(1);
    while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.remove_suffix(1);
    if (d.empty()) continue;
    size_t eq = d.find('=');
    Directive dir;
    if (eq == std::string_view::npos) {
      // Either a bare level (all targets) or a bare target (everything on).
      if (auto lvl = parse_level(d)) {
        dir = {"", *lvl};
      } else {
        for (char c : d)
          if (!is_target_char(c)) {
            malformed(d, "a target is letters, digits, '_', '-', '.' and '::'");
            return std::nullopt;
          }
        dir = {std::string(d), spdlog::level::trace, true};
      }
    } else {
      std::string_view target = d.substr(0, eq);
      auto lvl = parse_level(d.substr(eq + 1));
      if (target.empty()) {
        malformed(d, "no target before '='");
        return std::nullopt;
      }
      for (char c : target)
        if (!is_target_char(c)) {
          malformed(d, "a target is letters, digits, '_', '-', '.' and '::'");
          return std::nullopt;
        }
      if (!lvl) {
        problem = "unknown level \"" + std::string(d.substr(eq + 1)) + "\" in \"" + std::string(d) +
                  "\" (levels: trace, debug, info, warn, error, off)";
        return std::nullopt;
      }
      dir = {std::string(target), *lvl};
    }
    f.directives_.push_back(std::move(dir));
    any = true;
  }
  if (!any) {
    problem = "no directive";
    return std::nullopt;
  }
  return f;
}

Filter Filter::default_filter() {
  Filter f;
  f.directives_.push_back({std::string(kAppTarget), spdlog::level::debug});
  f.directives_.push_back({std::string(kSpanTarget), spdlog::level::debug});
  return f;
}

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!covers(d.target, target)) continue;
    // The longest matching target wins; a later directive wins a tie.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : spdlog::level::off;
}

Filter filter_from_setting(std::optional<std::string_view> value, std::string& warning) {
  warning.clear();
  if (!value) return Filter::default_filter();
  std::string problem;
  auto f = Filter::parse(*value, problem);
  if (f) {
    // A bare word is a target at every level; one that is not among this
    // server's targets can only be a misspelt level ("warning").
    for (const auto& d : f->directives()) {
      if (d.bare && !d.target.starts_with("davrel_")) {
        problem = "unknown level \"" + d.target + "\" (levels: trace, debug, info, warn, error, off; targets start "
                  "with davrel_)";
        f.reset();
        break;
      }
    }
  }
  if (f) return std::move(*f);
  warning = "DAVREL_LOG: " + problem + "; using the default filter " + std::string(kDefaultFilterText);
  return Filter::default_filter();
}

void init(std::optional<std::string_view> filter_setting, bool no_color) {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (s.initialised) return;
  std::string warning;
  auto filter = filter_from_setting(filter_setting, warning);
  // Written before the first log line, unbuffered: the lines the filter
  // would have shown must not be the only clue.
  if (!warning.empty()) std::fprintf(stderr, "%s\n", warning.c_str());
  bool color = ::isatty(STDOUT_FILENO) == 1 && !no_color;
  install(s, std::move(filter), color);
}

void init_with(Filter filter, bool color) {
  State& s = state();
  std::lock_guard lk(s.mu);
  install(s, std::move(filter), color);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (!s.initialised) install(s, Filter::default_filter(), false);
  std::string key(target);
  auto it = s.loggers.find(key);
  if (it != s.loggers.end()) return it->second;
  auto lg = make_logger(s, key);
  s.loggers.emplace(std::move(key), lg);
  return lg;
}

void flush() {
  State& s = state();
  std::vector<std::shared_ptr<spdlog::logger>> all;
  {
    std::lock_guard lk(s.mu);
    for (auto& [_, lg] : s.loggers) all.push_back(lg);
  }
  for (auto& lg : all) lg->flush();
  // Async loggers hand the flush to the writer thread; wait for its queue.
  if (s.pool) {
    for (int i = 0; i < 500 && s.pool->queue_size() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The writer may have taken the last message off the queue and not yet
    // written it; a sink's flush takes the sink's lock after that write.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& sink : s.sinks) sink->flush();
  for (auto& lg : all)
    for (auto& sink : lg->sinks()) sink->flush();
}

}  // namespace davrel::logging
