#pragma once
// Instants in UTC and their RFC 3339 text.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace davrel {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

inline Timestamp now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// "2026-04-01T00:00:00Z", with 3, 6 or 9 fraction digits as needed and none
// when the fraction is zero.
std::string format_rfc3339(Timestamp t);
// The same text with the numeric offset "+00:00" in place of "Z" (the form
// of session records).
std::string format_rfc3339_offset(Timestamp t);
// Accepts "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)", 't'/'z' and a blank for
// 'T' too; nullopt on anything else.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace davrel
