/*
 * Converts between nanosecond instants and RFC 3339 text. Both formatters rely on format_base,
 * which writes the text up to whole seconds and hands back the fraction separately. Parsing walks
 * the text once from left to right, gives up at the first mismatch, and builds the instant only
 * after the whole text has been consumed.
 */
#include "common/time.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace davrel {
namespace {

using namespace std::chrono;

std::string format_base(Timestamp t, int* frac_digits, long long* frac_value) {
  // Flooring, unlike truncation, keeps the time of day non-negative before 1970: one nanosecond
  // before the epoch becomes 1969-12-31 at 23:59:59.999999999.
  auto dp = floor<days>(t);
  year_month_day ymd{dp};
  hh_mm_ss hms{floor<nanoseconds>(t - dp)};
  long long ns = hms.subseconds().count();
  if (ns == 0) {
    *frac_digits = 0;
    *frac_value = 0;
  } else if (ns % 1000000 == 0) {
    *frac_digits = 3;
    *frac_value = ns / 1000000;
  } else if (ns % 1000 == 0) {
    *frac_digits = 6;
    *frac_value = ns / 1000;
  } else {
    *frac_digits = 9;
    *frac_value = ns;
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Reads exactly n ASCII digits at pos. A text that is too short fails, and out is written only on
// success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string format_rfc3339(Timestamp t) {
  int nd;
  long long fv;
  std::string s = format_base(t, &nd, &fv);
  // The value is zero-padded to its width: 5 ms arrives as value 5 with 3 digits and prints as
  // .005.
  if (nd) s += fmt::format(".{:0{}}", fv, nd);
  s += 'Z';
  return s;
}

std::string format_rfc3339_offset(Timestamp t) {
  std::string s = format_rfc3339(t);
  s.pop_back();  // the 'Z'
  s += "+00:00";
  return s;
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  // Nineteen bytes reach through the seconds, so the fixed indexes below stay in range.
  if (!digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D))
    return std::nullopt;
  char T = s[10];
  if (T != 'T' && T != 't' && T != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  if (!ymd.ok()) return std::nullopt;
  size_t pos = 19;
  long long ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are accepted but dropped, because scale has reached 0 by then; .5
      // gives 5 * 100000000 ns.
      if (scale > 0) ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  long long offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // The offset is subtracted below to reach UTC: +02:00 gives 120, so 12:00 becomes 10:00Z.
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  if (sec == 60) sec = 59;  // a leap second folds onto the second before it
  // Only instants the nanosecond clock can hold (about 1677 to 2262) are
  // accepted; a later year would overflow it.
  auto whole = sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} - minutes{offset_min};
  // One second is held back from the largest whole-second count, so that adding a fraction of up
  // to 999999999 ns still fits in 64 bits.
  constexpr long long kLimit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (whole.time_since_epoch().count() > kLimit || whole.time_since_epoch().count() < -kLimit)
    return std::nullopt;
  return Timestamp(duration_cast<nanoseconds>(whole.time_since_epoch()) + nanoseconds{ns});
}

}  // namespace davrel
