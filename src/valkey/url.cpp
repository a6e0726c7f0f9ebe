/*
 * Turns connection URL text into a Url record, and prints such a record with its password masked.
 * The scheme selects the transport; TCP then takes its fields from the authority and path, a
 * socket from the path and query parameters. The first invalid piece ends the parse with an
 * invalid_url error, so a partly filled record is not returned.
 */
#include "valkey/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/secrets.hpp"

namespace davrel::valkey {
namespace {

Unexpected<Error> invalid(std::string msg) {
  return unexpected(Error::make(Error::Kind::invalid_url, std::move(msg)));
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Decimal digits only: no sign, no blanks, no trailing text.
template <class Int>
bool parse_decimal(std::string_view s, Int& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars succeeds on a numeric prefix, so p must reach the end: "12a" stops at 'a' and is
  // refused. It also accepts a minus for signed types, hence the sign test. A value too large for
  // Int sets ec.
  return ec == std::errc{} && p == s.data() + s.size() && s.front() != '-' && s.front() != '+';
}

Result<std::int64_t, Error> parse_db(std::string_view s) {
  std::int64_t db = 0;
  if (!parse_decimal(s, db)) return invalid("invalid database number");
  return db;
}

}  // namespace

std::string Url::redacted() const {
  std::string out;
  std::string auth;
  if (username) auth += *username;
  if (password) {
    // The colon is added even without a user name, so a lone password prints as ":***@".
    auth += ':';
    auth += secrets::kMask;
  }
  if (transport == Transport::unix_socket) {
    out = "redis+unix://" + socket_path;
    std::string q;
    if (db != 0) q += "db=" + std::to_string(db);
    if (username) q += std::string(q.empty() ? "" : "&") + "user=" + *username;
    if (password) {
      q += q.empty() ? "pass=" : "&pass=";
      q += secrets::kMask;
    }
    if (!q.empty()) out += "?" + q;
    return out;
  }
  out = "redis://";
  if (!auth.empty()) out += auth + "@";
  // The host is stored without brackets, so one containing a colon gets them back: "::1" with port
  // 6379 prints as "[::1]:6379", which keeps the port distinct.
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out += ":" + std::to_string(port);
  if (db != 0) out += "/" + std::to_string(db);
  return out;
}

Result<Url, Error> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return invalid("not a URL (" + parsed.error().message() + ")");
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = lower(u.scheme());

  if (scheme == "rediss" || scheme == "rediss+unix" || scheme == "valkeys")
    return invalid("TLS connections (" + scheme + "://) are not supported");

  Url out;
  if (scheme == "redis") {
    out.transport = Url::Transport::tcp;
    if (!u.has_authority() || u.encoded_host().empty()) return invalid("missing host name");
    out.host = u.host_address();
    if (u.has_port() && !u.port().empty()) {
      std::uint16_t port = 0;
      if (!parse_decimal(u.port(), port) || port == 0) return invalid("invalid port");
      out.port = port;
    }
    if (u.has_password()) {
      out.password = u.password();
      std::string user = u.user();
      if (!user.empty()) out.username = std::move(user);
    } else if (u.has_userinfo() && !u.user().empty()) {
      // A user name alone sends no AUTH, like the other Redis clients.
      out.username = u.user();
    }
    std::string path = u.path();
    // "/3" becomes "3" and selects database 3, while "/" becomes empty and leaves 0. "/3/" is
    // refused because of its trailing slash.
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (!path.empty()) {
      auto db = parse_db(path);
      if (!db) return unexpected(db.error());
      out.db = *db;
    }
  } else if (scheme == "redis+unix" || scheme == "unix") {
    out.transport = Url::Transport::unix_socket;
    // Three slashes give an authority with an empty host, which passes; with only two, the first
    // path segment would be read as the host.
    if (u.has_authority() && !u.encoded_host().empty())
      return invalid("a unix socket URL takes no host (write " + scheme + ":///path)");
    out.socket_path = u.path();
    if (out.socket_path.empty()) return invalid("missing socket path");
    // Unknown keys are ignored and a repeated key overwrites the earlier value, so "?db=1&db=2"
    // gives 2. An empty user is skipped, but an empty pass still sets a password.
    for (auto param : u.params()) {
      if (param.key == "db") {
        auto db = parse_db(param.value);
        if (!db) return unexpected(db.error());
        out.db = *db;
      } else if (param.key == "user" && !param.value.empty()) {
        out.username = param.value;
      } else if (param.key == "pass" || param.key == "password") {
        out.password = param.value;
      }
    }
  } else {
    return invalid("unsupported scheme \"" + scheme + "\" (expected redis://, redis+unix:// or unix://)");
  }
  return out;
}

}  // namespace davrel::valkey
