#pragma once
// What a changelog entry may hold. No HTTP types here.
#include <cstddef>
#include <optional>
#include <string_view>

#include "common/text.hpp"
#include "domains/changelog/records.hpp"

namespace davrel::changelog::rules {

// An entry's description is its whole text, so it gets the room of a post.
inline constexpr std::size_t kMaxDescriptionBytes = text::kMaxContentBytes;
inline constexpr std::string_view kTitleRequired = "title is required";
inline constexpr std::string_view kDescriptionTooLong = "description must be at most 10000 characters";
inline constexpr std::string_view kImageUrlTooLong = "image_url must be at most 2048 characters";

// The first refusal, or nothing: a title blank once Unicode white space is
// trimmed, a description over 10000 bytes, an image address over 2048
// bytes (lengths as sent).
std::optional<std::string_view> check_create(const CreateChangelogRequest& req);
// The same bounds for the fields given; the title is not tested.
std::optional<std::string_view> check_update(const UpdateChangelogRequest& req);

}  // namespace davrel::changelog::rules
