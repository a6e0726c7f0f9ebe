#pragma once
// What a showcase item may hold. No HTTP types here.
#include <cstddef>
#include <optional>
#include <string_view>

#include "domains/showcase/records.hpp"

namespace davrel::showcase::rules {

// A link's title gets the room of a changelog entry's title; descriptions
// and addresses the shared bounds (`text::kMaxLongTextBytes`,
// `text::kMaxUrlBytes`). Lengths are bytes as sent.
inline constexpr std::size_t kMaxTitleBytes = 200;

inline constexpr std::string_view kMediaUrlTooLong = "media_url must be at most 2048 characters";
inline constexpr std::string_view kLinkUrlTooLong = "link_url must be at most 2048 characters";
inline constexpr std::string_view kLinkTitleTooLong = "link_title must be at most 200 characters";
inline constexpr std::string_view kLinkDescriptionTooLong = "link_description must be at most 4000 characters";
inline constexpr std::string_view kLinkImageTooLong = "link_image must be at most 2048 characters";

// The first refusal among the fields given, in declaration order, or nothing.
std::optional<std::string_view> check_create(const CreateShowcaseItemRequest& req);
std::optional<std::string_view> check_update(const UpdateShowcaseItemRequest& req);

}  // namespace davrel::showcase::rules
