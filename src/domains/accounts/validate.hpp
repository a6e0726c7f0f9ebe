#pragma once
// The account rules for e-mail addresses, usernames and names, written out
// by hand (no regular-expression engine: these run on request input of up
// to 2 MiB and must stay linear and shallow).
#include <string_view>

namespace davrel::auth::validate {

inline constexpr size_t kMaxEmailBytes = 255;
inline constexpr size_t kMinPasswordBytes = 8;
inline constexpr size_t kMinUsernameBytes = 3;
inline constexpr size_t kMaxUsernameBytes = 30;
inline constexpr size_t kMaxDisplayNameBytes = 50;

// A local part of ASCII letters, digits and "._%+-"; one "@"; a domain of
// ASCII letters, digits, "." and "-" that ends in "." and at least two ASCII
// letters, with something before that dot. Letters in either case.
bool is_valid_email(std::string_view email);

// "_", an ASCII letter or digit, or beyond ASCII a character with the
// Unicode property Alphabetic or of a numeric category (Nd, Nl, No).
bool is_username_char(char32_t c);
// Every character passes is_username_char (the length is checked apart);
// false also for text that is not UTF-8.
bool has_only_username_chars(std::string_view username);


}  // namespace davrel::auth::validate
