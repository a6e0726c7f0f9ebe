#include "domains/accounts/rules.hpp"

#include <algorithm>

#include "common/host.hpp"
#include "common/media_type.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "domains/accounts/jwt.hpp"
#include "domains/accounts/validate.hpp"

namespace davrel::auth {

std::optional<std::string_view> registration_error(const RegisterRequest& req) {
  if (req.email.size() > validate::kMaxEmailBytes || !validate::is_valid_email(req.email))
    return "Invalid email address";
  if (req.password.size() < validate::kMinPasswordBytes) return "Password must be at least 8 characters";
  if (req.username.size() < validate::kMinUsernameBytes || req.username.size() > validate::kMaxUsernameBytes)
    return "Username must be 3-30 characters";
  if (!validate::has_only_username_chars(req.username))
    return "Username can only contain letters, numbers, and underscores";
  // The column holds 50; refused here rather than by a failing insert.
  if (req.display_name.size() > validate::kMaxDisplayNameBytes) return "Display name must be 1-50 characters";
  return std::nullopt;
}

std::string generate_exchange_code() { return std::string(kExchangeCodePrefix) + jwt::generate_refresh_token(); }

namespace {

bool is_host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A bare host, so that the suffix rules below cannot be met by a path,
// query or user part ("evil.example/x.davrel.chat").
bool is_plain_host(std::string_view value) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (value.starts_with(scheme)) {
      value.remove_prefix(scheme.size());
      break;
    }
  }
  constexpr std::string_view kLocalhost = "localhost:";
  if (value.starts_with(kLocalhost)) {
    std::string_view port = value.substr(kLocalhost.size());
    return !port.empty() && std::all_of(port.begin(), port.end(), is_digit);
  }
  return !value.empty() && std::all_of(value.begin(), value.end(), is_host_char);
}

}  // namespace

bool is_allowed_crossdomain_target(std::string_view target, const config::Domains& domains) {
  if (!is_plain_host(target)) return false;
  // The value as sent, byte for byte.
  if (target == "localhost" || target.starts_with("localhost:")) return true;
  if (!domains.site.empty() && target == domains.site) return true;
  return is_subdomain_of(target, domains.site) || is_subdomain_of(target, domains.chat) ||
         is_subdomain_of(target, domains.app);
}

}  // namespace davrel::auth

namespace davrel::users {

namespace {

bool is_blank(std::string_view s) { return text::trim_white_space(s).empty(); }

// XML can carry script, and the store serves the avatar under the
// content type the client declared.
bool is_xml(const MediaType& mt) { return mt.subtype == "xml" || mt.subtype.ends_with("+xml"); }

}  // namespace

std::optional<std::string_view> profile_error(const UpdateProfileRequest& req) {
  const auto& name = req.display_name;
  if (name && (is_blank(*name) || name->size() > kMaxDisplayNameBytes)) return "Display name must be 1-50 characters";
  if (req.bio && req.bio->size() > kMaxBioBytes) return "Bio must be 500 characters or fewer";
  return std::nullopt;
}

std::optional<std::string> avatar_content_type(const std::optional<std::string>& declared) {
  std::string content_type = "image/png";  // when the part declares none, or nothing readable
  std::optional<MediaType> media_type;
  if (declared) {
    if (auto mt = parse_media_type(*declared)) {
      content_type = mt->text();
      media_type = std::move(*mt);
    }
  }
  if (!content_type.starts_with("image/") || (media_type && is_xml(*media_type))) return std::nullopt;
  return content_type;
}

}  // namespace davrel::users
