#pragma once
// What a new badge may be called and carry. No HTTP types here.
#include <cstddef>
#include <optional>
#include <string_view>

#include "domains/badges/records.hpp"

namespace davrel::badges::rules {

inline constexpr std::string_view kNameRule = "Badge name must be 1-64 characters";
inline constexpr std::string_view kDescriptionRule = "Badge description must be at most 4000 characters";
inline constexpr std::size_t kMaxNameBytes = 64;

// The first refusal, or nothing: the name, trimmed of Unicode white space
// (the form stored), 1 to 64 bytes; the description, when given, at most
// 4000 bytes as sent.
std::optional<std::string_view> check_badge(const CreateBadgeRequest& req);

}  // namespace davrel::badges::rules
