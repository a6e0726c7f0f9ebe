#pragma once
// Login sessions in Valkey, named by the `dvl_session` cookie.
//
// Keys: `session:{id}` holds the JSON record for 30 days, renewed on every
// read; `user_sessions:{user_id}` is the set of a user's session ids.
#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "domains/ids.hpp"
#include "error/app_error.hpp"
#include "http/message.hpp"
#include "valkey/connection.hpp"

namespace davrel::session {

struct SessionData {
  UserId user_id;
  std::string username;
  std::string email;
  std::string created_at;  // RFC 3339 with the offset +00:00
};
BOOST_DESCRIBE_STRUCT(SessionData, (), (user_id, username, email, created_at))

inline constexpr int64_t kSessionSeconds = 2592000;
inline constexpr std::string_view kCookieName = "dvl_session";

using boost::asio::awaitable;

// Returns the new session id.
awaitable<AppResult<std::string>> create_session(const valkey::Connection& valkey, UserId user_id,
                                                 std::string_view username, std::string_view email);
// nullopt when no live session has that id; a found session is renewed,
// one whose record does not decode is not (and is an error).
awaitable<AppResult<std::optional<SessionData>>> get_session(const valkey::Connection& valkey,
                                                             std::string_view session_id);
awaitable<AppResult<void>> delete_session(const valkey::Connection& valkey, std::string_view session_id);
awaitable<AppResult<void>> delete_user_sessions(const valkey::Connection& valkey, UserId user_id);

// The value of the first `dvl_session=` piece of the first `cookie` header,
// unchanged; nothing when that header holds a byte outside tab and visible
// ASCII. With `skip_empty`, a piece with nothing after '=' is passed over
// (logout's rule); without it, that piece decides (the guard's rule).
std::optional<std::string> find_session_cookie(const http::Headers& headers, bool skip_empty);

// The session id as logout finds it.
inline std::optional<std::string> extract_session_cookie_from_headers(const http::Headers& headers) {
  return find_session_cookie(headers, /*skip_empty=*/true);
}

// `set-cookie` values for signing in and out; `domain` is the chat domain.
// An empty one makes a host-only cookie (no Domain attribute).
std::string session_cookie(std::string_view session_id, std::string_view domain);
std::string clear_session_cookie(std::string_view domain);

}  // namespace davrel::session

