// Access and pending tokens, and the session cookie, as a client sends them.
// The first byte picks the clock and the key kind; the rest is the token and
// also, split at line breaks, the request's cookie headers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "domains/accounts/jwt.hpp"
#include "domains/accounts/middleware.hpp"
#include "http/message.hpp"
#include "domains/accounts/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  namespace jwt = davrel::auth::jwt;
  const auto kind = (mode & 1) ? jwt::Kind::mfa_pending : jwt::Kind::access;
  const std::int64_t now = (mode & 2) ? 1'700'000'000 : 4'000'000'000;
  (void)jwt::verify_access_token(text, "fuzzing-secret-of-some-length", kind, now);

  davrel::http::Headers headers;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    headers.add((mode & 4) ? "Cookie" : "cookie", std::string(rest.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  (void)davrel::session::find_session_cookie(headers, true);
  (void)davrel::session::find_session_cookie(headers, false);
  (void)davrel::auth::middleware::extract_session_cookie(headers);
  return 0;
}
