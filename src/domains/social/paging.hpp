#pragma once
// Page windows of the social lists. Unlike the community lists, a limit
// below 1 is raised to 1 and a page below 1 is page 1; each list keeps its
// own default. The offset is computed with checked arithmetic: a page whose
// offset leaves the 64-bit range is marked `beyond`, and the list answers it
// empty without asking the database.
#include <algorithm>
#include <cstdint>
#include <optional>

namespace davrel::social::paging {

struct Window {
  std::int64_t limit = 1;
  std::int64_t offset = 0;
  bool beyond = false;  // the offset does not fit 64 bits: nothing is on this page
};

struct Rule {
  std::int64_t default_limit;
  std::int64_t max_limit;

  constexpr Window window(std::optional<std::int64_t> page, std::optional<std::int64_t> limit) const {
    Window w;
    w.limit = limit ? std::clamp<std::int64_t>(*limit, 1, max_limit) : default_limit;
    if (page && *page > 1) w.beyond = __builtin_mul_overflow(*page - 1, w.limit, &w.offset);
    if (w.beyond) w.offset = 0;
    return w;
  }
};

// A conversation's history, newest first.
inline constexpr Rule kDirectMessages{50, 100};
// A user's wall posts, pinned first.
inline constexpr Rule kWallPosts{20, 100};

}  // namespace davrel::social::paging
