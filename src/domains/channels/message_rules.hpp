#pragma once
// What a chat message may hold, sent over the socket or edited over HTTP.
#include <cstddef>
#include <string_view>

#include "common/text.hpp"

namespace davrel::channels::messages {

// Unicode White_Space at both ends removed, nothing left. The content has
// passed the JSON reader, so it is valid UTF-8.
bool is_blank(std::string_view utf8);
// The most a chat message holds, sent or edited, over the socket or over
// HTTP: 10,000 bytes of UTF-8, counted as posts and direct messages count
// theirs (the text says characters, as theirs does).
inline constexpr std::size_t kMaxMessageBytes = text::kMaxContentBytes;
inline constexpr std::string_view kMessageTooLongText = "Message cannot exceed 10000 characters";
// More than kMaxMessageBytes bytes.
bool too_long(std::string_view utf8);

}  // namespace davrel::channels::messages
