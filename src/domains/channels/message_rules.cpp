#include "domains/channels/message_rules.hpp"

#include "common/text.hpp"

namespace davrel::channels::messages {

// On valid UTF-8 this is exactly "every code point is White_Space".
bool is_blank(std::string_view utf8) { return text::trim_white_space(utf8).empty(); }

bool too_long(std::string_view utf8) { return text::too_long(utf8, kMaxMessageBytes); }

}  // namespace davrel::channels::messages
