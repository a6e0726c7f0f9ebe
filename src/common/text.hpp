#pragma once
// Unicode text helpers shared by every input rule.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace davrel::text {

// `text` without leading and trailing Unicode White_Space (ICU's property).
// A broken UTF-8 sequence counts as not white space, so it stays.
std::string_view trim_white_space(std::string_view text);

// The longest stored client texts that have no tighter rule of their own.
// Like every length rule of the routes, they count bytes of UTF-8 as sent,
// which are never fewer than its characters.
inline constexpr std::size_t kMaxLongTextBytes = 4000;  // descriptions, topics, reasons
inline constexpr std::size_t kMaxUrlBytes = 2048;       // addresses
// A whole text written by a user: posts, direct and chat messages, changelog
// entries.
inline constexpr std::size_t kMaxContentBytes = 10000;

// Whether a text is longer than `max_bytes` bytes; an absent text never is.
inline bool too_long(std::string_view text, std::size_t max_bytes) { return text.size() > max_bytes; }
inline bool too_long(const std::string& text, std::size_t max_bytes) { return text.size() > max_bytes; }
inline bool too_long(const std::optional<std::string>& text, std::size_t max_bytes) {
  return text && text->size() > max_bytes;
}

// The longest start of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 sequence (a well-formed text stays well-formed).
std::string_view clip(std::string_view text, std::size_t max_bytes);

}  // namespace davrel::text
