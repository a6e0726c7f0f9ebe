#pragma once
// Keeping credentials out of log lines and error texts: the one place that
// finds the password or token a URL carries and masks it.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace davrel::secrets {

// What stands in for a masked secret.
inline constexpr std::string_view kMask = "***";

// The user information of `url` ("user:password" in
// scheme://user:password@host/…): from after "://" (or the start, when
// there is none) to the last '@' before the authority ends at one of
// `authority_ends`; nothing when there is no '@' there. libpq reads a '#'
// as part of the authority, so its callers pass "/?".
std::optional<std::string_view> url_userinfo(std::string_view url, std::string_view authority_ends = "/?#");

// The secret part of user information: what follows its first ':', or all
// of it when it has none (a lone user part may itself be a token, as in
// nats://TOKEN@host).
std::string_view userinfo_secret(std::string_view userinfo);

// The same URL with its secret replaced by kMask, for log lines; text
// without "://" is returned as it is.
std::string mask_url(std::string_view url);

// A comma-separated server list (as the NATS setting takes), each URL
// masked as by mask_url; a part without a scheme that carries
// "user:password@" is masked too, since the NATS client reads it so.
std::string mask_url_list(std::string_view urls);

// `text` with every occurrence of each secret replaced by `replacement`,
// in the given order (put a longer secret before its parts). Empty secrets
// are skipped.
std::string mask(std::string text, std::span<const std::string> secrets, std::string_view replacement = kMask);

}  // namespace davrel::secrets
