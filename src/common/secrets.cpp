#include "common/secrets.hpp"

namespace davrel::secrets {

std::optional<std::string_view> url_userinfo(std::string_view url, std::string_view authority_ends) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::string_view authority = url.substr(start);
  authority = authority.substr(0, authority.find_first_of(authority_ends));
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return authority.substr(0, at);
}

std::string_view userinfo_secret(std::string_view userinfo) {
  const size_t colon = userinfo.find(':');
  return colon == std::string_view::npos ? userinfo : userinfo.substr(colon + 1);
}

std::string mask_url(std::string_view url) {
  if (url.find("://") == std::string_view::npos) return std::string(url);
  const auto userinfo = url_userinfo(url);
  if (!userinfo) return std::string(url);
  const size_t begin = static_cast<size_t>(userinfo->data() - url.data());
  const std::string_view secret = userinfo_secret(*userinfo);
  std::string out(url.substr(0, begin));
  // The user name stays; a lone user part is the token itself.
  if (secret.size() < userinfo->size()) {
    out += userinfo->substr(0, userinfo->size() - secret.size());
  }
  out += kMask;
  out += url.substr(begin + userinfo->size());
  return out;
}

std::string mask_url_list(std::string_view urls) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = urls.find(',', start);
    const std::string_view part = urls.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (part.find("://") == std::string_view::npos && part.find('@') != std::string_view::npos) {
      out += mask_url("x://" + std::string(part)).substr(4);
    } else {
      out += mask_url(part);
    }
    if (comma == std::string_view::npos) break;
    out += ',';
    start = comma + 1;
  }
  return out;
}

std::string mask(std::string text, std::span<const std::string> secrets, std::string_view replacement) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + replacement.size())) {
      text.replace(pos, s.size(), replacement);
    }
  }
  return text;
}

}  // namespace davrel::secrets
