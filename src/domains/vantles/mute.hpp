#pragma once
// The end of a member's mute. Kept at microsecond precision and counted
// from PostgreSQL's own epoch (2000-01-01T00:00:00Z), so that every instant
// a timestamptz column can hold is representable, the stored value equals
// the one sent in the notice, and years past 2262 (beyond a nanosecond
// Timestamp) still work.
#include <cstdint>
#include <optional>
#include <string>

#include "common/time.hpp"
#include "pg/params.hpp"

namespace davrel::vantles::mute {

struct MuteEnd {
  std::int64_t micros = 0;  // since 2000-01-01T00:00:00Z
  friend bool operator==(const MuteEnd&, const MuteEnd&) = default;
};

// Without a duration the mute stands for good: 36,500 days.
inline constexpr std::int64_t kIndefiniteMinutes = 36'500LL * 24 * 60;

// `now` plus the duration in minutes (indefinite when none), truncated to
// the microsecond; none when it overflows or lies outside the range of a
// timestamptz (4714-11-24 BC to 294276-12-31 AD).
std::optional<MuteEnd> mute_end(Timestamp now, std::optional<std::int64_t> duration_minutes);

// RFC 3339 in UTC with "Z", fraction digits as for Timestamp (none, 3 or 6).
// Years outside 0000-9999 take the ISO 8601 expanded form ("+10000-…",
// "-0001-…").
std::string format_rfc3339(MuteEnd t);

}  // namespace davrel::vantles::mute

// Sent in the binary timestamptz form: exactly the microseconds above.
template <>
struct davrel::pg::Param<davrel::vantles::mute::MuteEnd> {
  static unsigned type() { return oid::kTimestamptz; }
  static void put(Params& p, const davrel::vantles::mute::MuteEnd& v);
};
