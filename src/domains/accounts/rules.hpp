#pragma once
// The account routes' input rules, apart from HTTP: each answers the
// refusal text of the first rule a request breaks, or nothing.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "domains/accounts/records.hpp"
#include "config/config.hpp"

namespace davrel::auth {

// Registration: the address, the password's length, the username's length
// and characters, the display name's length, in that order.
std::optional<std::string_view> registration_error(const RegisterRequest& req);

// ---- cross-domain exchange codes ----

// "dvl_xc_" and 64 lower-case hexadecimal digits (32 random bytes).
inline constexpr std::string_view kExchangeCodePrefix = "dvl_xc_";
std::string generate_exchange_code();

// Whether a code may be issued for `target`. The value must be a bare host
// of [a-z0-9.-] (after an optional "http://" or "https://"), with ":digits"
// allowed only after "localhost"; the value as sent is then "localhost",
// "localhost:{port}", the bare main web domain, or ends with "." and one of
// the three domains (so any sub-domain of them). An empty domain setting
// matches nothing.
bool is_allowed_crossdomain_target(std::string_view target, const config::Domains& domains);

}  // namespace davrel::auth

namespace davrel::users {

inline constexpr size_t kMaxDisplayNameBytes = 50;
inline constexpr size_t kMaxBioBytes = 500;
inline constexpr size_t kMaxAvatarBytes = 5 * 1024 * 1024;

// A profile change: a display name that is not blank (judged without the
// surrounding white space) and fits, a bio that fits (lengths on the text
// as sent, which is what gets stored).
std::optional<std::string_view> profile_error(const UpdateProfileRequest& req);

// The content type an avatar is stored under: the part's declared type,
// normalised, or "image/png" when it declares none or nothing readable;
// nothing when that is not an image or is XML (which can carry script, and
// the store serves the avatar under this type).
std::optional<std::string> avatar_content_type(const std::optional<std::string>& declared);

}  // namespace davrel::users
