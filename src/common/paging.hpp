#pragma once
// Page windows for list routes. One rule per kind of list, so every route
// of that kind pages alike.
#include <cstdint>
#include <limits>
#include <optional>

namespace davrel::paging {

struct Window {
  std::int64_t limit;
  std::int64_t offset;
};

// The rule of the community lists: the sent limit when below `max_limit`,
// else `max_limit`, `default_limit` when absent (a negative one is passed on
// and refused by the database). The offset is (page - 1) × limit from page 2
// on; a product beyond the 64-bit range saturates, which for a positive
// limit yields an empty page rather than a wrapped-around one.
struct Rule {
  std::int64_t default_limit = 50;
  std::int64_t max_limit = 100;

  constexpr Window window(std::optional<std::int64_t> page, std::optional<std::int64_t> limit) const {
    Window w{limit ? (*limit >= max_limit ? max_limit : *limit) : default_limit, 0};
    if (page && *page >= 2 && __builtin_mul_overflow(*page - 1, w.limit, &w.offset)) {
      w.offset = w.limit > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return w;
  }
};

inline constexpr Rule kCommunityLists{50, 100};
// The moderation lists (reports, appeals, audit log): `per_page` capped at
// 100, 50 when absent, no lower bound; an offset beyond the 64-bit range
// gives an empty page.
inline constexpr Rule kModerationLists{50, 100};

}  // namespace davrel::paging
