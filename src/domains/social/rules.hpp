#pragma once
// The social routes' rules: plain functions, no HTTP and no database.
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.hpp"
#include "domains/ids.hpp"
#include "domains/social/profile_records.hpp"

namespace davrel::social::rules {

// ---- direct messages and wall posts
inline constexpr std::string_view kEmptyContentText = "Content cannot be empty";
inline constexpr std::string_view kContentTooLongText = "Content exceeds 10000 character limit";
inline constexpr std::size_t kMaxContentBytes = text::kMaxContentBytes;

// A post's or a direct message's text as received: 1 to 10000 bytes (not
// characters). The error is the refusal's text.
std::optional<std::string_view> check_content(std::string_view content);

// ---- direct messages
inline constexpr std::string_view kSelfDmText = "Cannot send a DM to yourself";
inline constexpr std::string_view kUserNotFoundText = "User not found";

// The pair in the order the conversation table keeps it (user_a < user_b):
// the ids compared as 16 unsigned bytes, as PostgreSQL compares UUIDs.
std::pair<UserId, UserId> ordered_pair(UserId a, UserId b);

// ---- wall posts
inline constexpr std::string_view kPostNotFoundText = "Post not found";
inline constexpr std::string_view kNotAuthorText = "Not the post author";

// ---- settings and status
inline constexpr std::string_view kStatusTooLongText = "status_text cannot exceed 128 characters";
inline constexpr std::string_view kBackgroundTooLongText = "background_value cannot exceed 2048 characters";
inline constexpr std::string_view kBannerTooLongText = "banner_url cannot exceed 2048 characters";
inline constexpr std::string_view kLinksTooLargeText = "custom_links cannot exceed 16384 bytes of JSON";
inline constexpr std::size_t kMaxStatusBytes = 128;
inline constexpr std::size_t kMaxCustomLinks = 15;
inline constexpr std::size_t kMaxFeaturedPeople = 20;

// The given members, in a fixed order; the first failure's text, if any.
std::optional<std::string_view> check_settings(const profile::UpdateSocialSettingsRequest& req);
std::optional<std::string_view> check_status_text(const std::optional<std::string>& text);

// "#" and six hexadecimal digits, nothing else.
bool is_hex_color(std::string_view text);

// The nearest value a single-precision column holds.
float to_single(double v);

// A copy with the members of every object, at every depth, in ascending
// byte order of their names (a jsonb document comes back in its own order).
boost::json::value with_sorted_keys(const boost::json::value& v);

}  // namespace davrel::social::rules
