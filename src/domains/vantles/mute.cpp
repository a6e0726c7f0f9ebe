/*
 * Works out when a mute ends, writes that instant as text and binds it as a statement parameter.
 * mute_end converts the current time to microseconds since 2000 and adds the duration. Formatting
 * and binding both start from that one count, so the text and the stored value name the same
 * instant.
 */
#include "domains/vantles/mute.hpp"

#include <chrono>
#include <cstdio>

namespace davrel::vantles::mute {

namespace {
// The bounds of PostgreSQL's timestamp types, in microseconds since 2000:
// 4714-11-24T00:00:00Z BC (inclusive) and 294277-01-01T00:00:00Z (exclusive).
constexpr std::int64_t kMinMicros = -211'813'488'000'000'000LL;
constexpr std::int64_t kEndMicros = 9'223'371'331'200'000'000LL;
constexpr std::int64_t kUnixToPgEpochSeconds = 946'684'800;
constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;

// Days since 1970-01-01 → proleptic Gregorian year, month, day (any range).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula. Day 10957 becomes 730425: era 4, year of era 399, day of year 306,
  // month index 10, hence 1 January, and the step at the end turns 1999 into 2000.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}
}  // namespace

std::optional<MuteEnd> mute_end(Timestamp now, std::optional<std::int64_t> duration_minutes) {
  using namespace std::chrono;
  // A nanosecond Timestamp always fits in microseconds since 2000.
  std::int64_t now_us = floor<microseconds>(now).time_since_epoch().count() - kUnixToPgEpochSeconds * 1'000'000LL;
  std::int64_t delta = 0, end = 0;
  // The duration comes from the caller and may be any 64-bit value, so both steps are checked:
  // signed overflow would be undefined behaviour.
  if (__builtin_mul_overflow(duration_minutes.value_or(kIndefiniteMinutes), 60'000'000LL, &delta)) return std::nullopt;
  if (__builtin_add_overflow(now_us, delta, &end)) return std::nullopt;
  if (end < kMinMicros || end >= kEndMicros) return std::nullopt;
  return MuteEnd{end};
}

std::string format_rfc3339(MuteEnd t) {
  // Floor division, so instants before 2000 land on the right day.
  std::int64_t days = t.micros / kMicrosPerDay;
  std::int64_t rest = t.micros % kMicrosPerDay;
  // One microsecond before 2000 gives day 0 and rest -1, corrected to day -1 and 23:59:59.999999.
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days + kUnixToPgEpochSeconds / 86'400, year, month, day);
  const auto secs = rest / 1'000'000;
  const auto frac = rest % 1'000'000;
  char buf[64];
  int n = 0;
  if (year >= 0 && year <= 9999) {
    n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  } else {
    // Year 0 is 1 BC, so the earliest end, in 4714 BC, prints as -4713.
    n = std::snprintf(buf, sizeof buf, "%c%04lld", year < 0 ? '-' : '+',
                      static_cast<long long>(year < 0 ? -year : year));
  }
  n += std::snprintf(buf + n, sizeof buf - n, "-%02u-%02uT%02lld:%02lld:%02lld", month, day,
                     static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                     static_cast<long long>(secs % 60));
  // 250000 microseconds print as .250 and 250001 as .250001.
  if (frac % 1000 == 0 && frac != 0) {
    n += std::snprintf(buf + n, sizeof buf - n, ".%03lld", static_cast<long long>(frac / 1000));
  } else if (frac != 0) {
    n += std::snprintf(buf + n, sizeof buf - n, ".%06lld", static_cast<long long>(frac));
  }
  return std::string(buf, n) + "Z";
}

}  // namespace davrel::vantles::mute

void davrel::pg::Param<davrel::vantles::mute::MuteEnd>::put(Params& p, const davrel::vantles::mute::MuteEnd& v) {
  // int8 in network byte order.
  auto u = static_cast<std::uint64_t>(v.micros);
  std::string bytes(8, '\0');
  // Filled from the last byte backwards, lowest bits first: 258 ends in the bytes 1 and 2. The
  // unsigned copy keeps the two's complement bits of instants before 2000.
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<char>(u & 0xFF);
    u >>= 8;
  }
  p.add_binary(oid::kTimestamptz, std::move(bytes));
}
