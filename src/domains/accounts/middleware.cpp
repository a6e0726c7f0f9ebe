/*
 * Turns a session cookie or an access token into a caller, under three policies. The cookie is
 * tried first, and the token is consulted only when the cookie yields no caller. The strict guard
 * answers failures itself, the socket guard passes every request on, and the third callback only
 * returns an account id. Both guards insert the account id and the user into the request's
 * extensions before calling `next`, so later handlers can read them.
 */
#include "domains/accounts/middleware.hpp"

#include <boost/describe.hpp>

#include "domains/accounts/caller.hpp"
#include "domains/accounts/jwt.hpp"
#include "error/app_error.hpp"
#include "json/json.hpp"
#include "domains/accounts/session.hpp"
#include "web/turns.hpp"

namespace davrel::auth::middleware {
namespace {

// The comparison is exact, so OPTIONS, or a lower-case "get", counts as changing state and gets
// the origin check.
bool changes_state(std::string_view method) { return method != "GET" && method != "HEAD"; }

struct TokenParam {
  std::optional<std::string> token;
};
BOOST_DESCRIBE_STRUCT(TokenParam, (), (token))

}  // namespace

// Stops at the first piece: "dvl_session=; dvl_session=abc" gives an empty id here, while
// socket_session_cookie gives "abc".
std::optional<std::string> extract_session_cookie(const http::Headers& headers) {
  return session::find_session_cookie(headers, /*skip_empty=*/false);
}

// The coroutine reads its captures through the closure, so the returned middleware must outlive
// every call still in progress.
web::Middleware require_auth(valkey::Connection valkey, web::Domains domains, config::SecretSource jwt_secret) {
  return [valkey = std::move(valkey), domains = std::move(domains), jwt_secret = std::move(jwt_secret)](
             http::Request req, web::Next next) -> boost::asio::awaitable<http::Response> {
    if (auto sid = extract_session_cookie(req.headers)) {
      auto found = co_await session::get_session(valkey, *sid);
      // A failing store ends the request here instead of falling through to the token; a lookup
      // that merely finds no session does fall through.
      if (!found) co_return std::move(found).error().into_response();
      if (*found) {
        if (changes_state(req.method)) {
          auto origin = req.headers.get("origin");
          // Checked only once the cookie has named a live session, so a request that signs in by
          // token never reaches it. A request without `origin` passes.
          if (origin && !web::is_cookie_origin_allowed(*origin, req.headers.get("host"), domains))
            co_return AppError::forbidden("Origin not allowed").into_response();
        }
        // `s` refers into `found`, whose strings are moved out below; read nothing from them
        // afterwards.
        session::SessionData& s = **found;
        req.extensions.insert(web::ClientAccount{s.user_id.to_string()});
        req.extensions.insert(AuthUser{s.user_id, std::move(s.username), std::move(s.email)});
        co_return co_await next(std::move(req));
      }
    }
    // Read at every request: a changed secret applies from the next one on.
    auto secret = jwt_secret.get();
    auto header = req.headers.get("authorization");
    constexpr std::string_view bearer = "Bearer ";
    if (!header || header->empty() || !http::is_visible_ascii(*header) || !header->starts_with(bearer))
      co_return AppError::unauthorized("Missing authorization").into_response();
    if (!secret) co_return AppError::unauthorized("Invalid or expired token").into_response();
    // Drops the 7 characters of the prefix: "Bearer abc" verifies "abc".
    auto claims = jwt::verify_access_token(header->substr(bearer.size()), *secret);
    if (!claims) co_return AppError::unauthorized("Invalid or expired token").into_response();
    req.extensions.insert(web::ClientAccount{claims->sub.to_string()});
    req.extensions.insert(AuthUser{claims->sub, std::move(claims->username), std::move(claims->email)});
    co_return co_await next(std::move(req));
  };
}

std::optional<std::string> socket_session_cookie(const http::Headers& headers, const web::Domains& domains) {
  if (auto origin = headers.get("origin");
      origin && !web::is_cookie_origin_allowed(*origin, headers.get("host"), domains))
    return std::nullopt;
  return session::find_session_cookie(headers, /*skip_empty=*/true);
}

web::Middleware identify_socket_caller(valkey::Connection valkey, web::Domains domains,
                                       config::SecretSource jwt_secret) {
  return [valkey = std::move(valkey), domains = std::move(domains), jwt_secret = std::move(jwt_secret)](
             http::Request req, web::Next next) -> boost::asio::awaitable<http::Response> {
    // Holds `req` by reference, so it must run before `req` is moved into `next`.
    auto attach = [&req](UserId id, std::string username, std::string email) {
      req.extensions.insert(web::ClientAccount{id.to_string()});
      req.extensions.insert(AuthUser{id, std::move(username), std::move(email)});
    };
    bool named = false;
    if (auto sid = socket_session_cookie(req.headers, domains)) {
      // No session, or a failing store, falls through to the token.
      auto found = co_await session::get_session(valkey, *sid);
      if (found && *found) {
        session::SessionData& s = **found;
        attach(s.user_id, std::move(s.username), std::move(s.email));
        named = true;
      }
    }
    if (!named) {
      auto params = json::decode_query<TokenParam>(req.query());
      auto secret = jwt_secret.get();
      // An undecodable query, an absent token or an unset secret leaves the caller unnamed, and
      // the request still goes on.
      if (params && params->token && secret) {
        if (auto claims = jwt::verify_access_token(*params->token, *secret))
          attach(claims->sub, std::move(claims->username), std::move(claims->email));
      }
    }
    co_return co_await next(std::move(req));
  };
}

// The coroutine keeps only a reference to the request, which must stay alive until the awaitable
// finishes.
web::IdentifyCaller identify_caller(valkey::Connection valkey, config::SecretSource jwt_secret) {
  return [valkey = std::move(valkey), jwt_secret = std::move(jwt_secret)](
             const http::Request& req) -> boost::asio::awaitable<std::optional<std::string>> {
    // An empty id skips the store lookup and goes straight to the token.
    if (auto sid = extract_session_cookie(req.headers); sid && !sid->empty()) {
      auto found = co_await session::get_session(valkey, *sid);
      // A store error is treated like a missing session, since this callback has no way to report
      // one.
      if (found && *found) co_return (**found).user_id.to_string();
    }
    auto header = req.headers.get("authorization");
    constexpr std::string_view bearer = "Bearer ";
    if (!header || !http::is_visible_ascii(*header) || !header->starts_with(bearer)) co_return std::nullopt;
    auto secret = jwt_secret.get();
    if (!secret) co_return std::nullopt;
    auto claims = jwt::verify_access_token(header->substr(bearer.size()), *secret);
    if (!claims) co_return std::nullopt;
    co_return claims->sub.to_string();
  };
}

}  // namespace davrel::auth::middleware
