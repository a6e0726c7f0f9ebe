#pragma once
// Secrets carried in a URL, kept out of log lines.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace davrel::web {

inline constexpr std::string_view kRedacted = "[redacted]";

// What of a route's URL must not reach a log line: path parameters by name,
// query parameters by key (matched form-decoded, so "tok%65n" names
// "token").
struct Secrets {
  std::vector<std::string> path;
  std::vector<std::string> query;
};

// `text` with the bytes outside the visible range %-escaped.
std::string loggable_text(std::string_view text);

// `target` as a log line may show it: the byte ranges of its path given in
// `path_secrets` (offset, length; sorted, apart) and the values of the query
// keys in `query_secrets` become "[redacted]", bytes outside the visible
// range are %-escaped.
std::string loggable_target(std::string_view target, std::span<const std::pair<size_t, size_t>> path_secrets,
                            std::span<const std::string> query_secrets);

}  // namespace davrel::web
