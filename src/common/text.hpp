#pragma once
// Unicode text helpers shared by every input rule.
#include <string_view>

namespace davrel::text {

// `text` without leading and trailing Unicode White_Space (ICU's property).
// A broken UTF-8 sequence counts as not white space, so it stays.
std::string_view trim_white_space(std::string_view text);

}  // namespace davrel::text
