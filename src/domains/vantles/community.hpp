#pragma once
// What a vantle may be called and how it is addressed. Hand-written checks:
// no regular expression, ASCII classes only for slugs.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace davrel::vantles::community {

inline constexpr std::string_view kNameRule = "Name must be 1-100 characters";
inline constexpr std::string_view kSlugLengthRule = "Slug must be 3-64 characters";
inline constexpr std::string_view kSlugPatternRule =
    "Slug must be lowercase, alphanumeric with hyphens only, cannot start or end with a hyphen";
inline constexpr std::string_view kSlugHyphensRule = "Slug cannot contain consecutive hyphens";
inline constexpr std::string_view kDescriptionRule = "Description must be at most 4000 characters";

// Longest slug: the namespace shared with usernames holds 64-character names.
inline constexpr std::size_t kMaxSlugLength = 64;
// Longest name in bytes, as sent (the column holds 100 characters).
inline constexpr std::size_t kMaxNameLength = 100;

// The name without leading and trailing Unicode White_Space must be at least
// one byte, and the name as sent (it is stored as sent) at most 100 bytes.
// Error: the 400 message.
Result<void, std::string> validate_name(std::string_view name);

// 3 to 64 bytes as sent; lower-case ASCII letters, digits and hyphens, first
// and last a letter or digit; no "--". The first failing test decides the
// message.
Result<void, std::string> validate_slug(std::string_view slug);

// A description given: at most 4000 bytes as sent.
Result<void, std::string> validate_description(const std::optional<std::string>& description);

}  // namespace davrel::vantles::community
