/*
 * Decides whether the input of the social routes is acceptable and brings values into the form the
 * database or the replies need. The check functions return nothing for good input and otherwise
 * the refusal's text, which the routes send as a 400. The remaining functions put a pair of users
 * in order, narrow a number and sort JSON members. No state is kept between calls.
 */
#include "domains/social/rules.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/text.hpp"
#include "json/size.hpp"

namespace davrel::social::rules {

// Both directions of a conversation give the same pair: (9, 4) and (4, 9) both become (4, 9), so
// they meet in one table row. Equal ids come back as they are.
std::pair<UserId, UserId> ordered_pair(UserId a, UserId b) {
  if (b < a) return {b, a};
  return {a, b};
}

std::optional<std::string_view> check_content(std::string_view content) {
  // Emptiness has its own text, so it is told apart before the length. The upper bound is
  // inclusive: 10000 bytes pass and 10001 do not, and a two-byte letter counts twice.
  if (content.empty()) return kEmptyContentText;
  if (content.size() > kMaxContentBytes) return kContentTooLongText;
  return std::nullopt;
}

bool is_hex_color(std::string_view text) {
  // The length comes first so that reading text[0] is valid for an empty string. "#FF00AA" has 7
  // bytes and goes on; "#FFF" has 4 and stops here.
  if (text.size() != 7 || text[0] != '#') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// A member that is absent passes its check, so a request with no members is accepted.
std::optional<std::string_view> check_settings(const profile::UpdateSocialSettingsRequest& req) {
  if (req.layout_style && *req.layout_style != "grid" && *req.layout_style != "wall" && *req.layout_style != "spread")
    return "layout_style must be 'grid', 'wall', or 'spread'";
  if (req.vibe_mode && *req.vibe_mode != "quick" && *req.vibe_mode != "custom")
    return "vibe_mode must be 'quick' or 'custom'";
  if (req.accent_color && !is_hex_color(*req.accent_color))
    return "accent_color must be a valid hex color (e.g. #FF00AA)";
  if (req.accent_secondary && !is_hex_color(*req.accent_secondary))
    return "accent_secondary must be a valid hex color (e.g. #FF00AA)";
  if (text::too_long(req.background_value, text::kMaxUrlBytes)) return kBackgroundTooLongText;
  if (text::too_long(req.banner_url, text::kMaxUrlBytes)) return kBannerTooLongText;
  // The count applies to an array alone; the byte limit below applies to whatever JSON value was
  // sent, so a few very long links are refused too.
  if (req.custom_links && req.custom_links->is_array() && req.custom_links->get_array().size() > kMaxCustomLinks)
    return "custom_links cannot exceed 15 items";
  if (req.custom_links && json::serialized_longer_than(*req.custom_links, json::kMaxStoredJsonBytes))
    return kLinksTooLargeText;
  if (req.featured_people && req.featured_people->size() > kMaxFeaturedPeople)
    return "featured_people cannot exceed 20 entries";
  // Shared with the status route, so both ways of writing the status keep the same limit.
  return check_status_text(req.status_text);
}

std::optional<std::string_view> check_status_text(const std::optional<std::string>& text) {
  if (text && text->size() > kMaxStatusBytes) return kStatusTooLongText;
  return std::nullopt;
}

float to_single(double v) {
  // Clamping comes before the cast because converting a double outside float's range is undefined.
  // 1e39 becomes about 3.4e38, the largest finite float; 0.1 is merely rounded.
  constexpr double kMax = std::numeric_limits<float>::max();
  return static_cast<float>(std::clamp(v, -kMax, kMax));
}

// Documents come from the JSON reader or from jsonb, both of bounded depth,
// so the recursion is bounded too.
boost::json::value with_sorted_keys(const boost::json::value& v) {
  // Elements keep their places, since order has meaning in an array; only the objects inside them
  // are sorted.
  if (v.is_array()) {
    boost::json::array out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) out.push_back(with_sorted_keys(e));
    return out;
  }
  if (!v.is_object()) return v;
  const auto& in = v.get_object();
  // Pointers into v are sorted instead of the members, so no subtree is copied just to be moved
  // about. They hold as long as v is unchanged.
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(in.size());
  for (const auto& kv : in) members.push_back(&kv);
  // std::string_view compares bytes as unsigned values.
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  boost::json::object out;
  out.reserve(members.size());
  // A Boost.JSON object keeps insertion order, so inserting in sorted order fixes the output:
  // {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
  for (auto* kv : members) out.emplace(kv->key(), with_sorted_keys(kv->value()));
  return out;
}

}  // namespace davrel::social::rules
