/*
 * Lets a request reach the next handler only when the caller's row in users grants it; a failed
 * query or an unreadable column ends in an error response instead.
 */
#include "domains/accounts/platform_admin.hpp"

#include "domains/accounts/caller.hpp"
#include "error/app_error.hpp"

namespace davrel::auth::platform_admin {
namespace {
// A disabled or platform-banned administrator keeps no power.
constexpr std::string_view kAdminSql =
    "SELECT is_platform_admin AND is_active AND platform_banned_at IS NULL FROM users WHERE id = $1";
}

web::Middleware require_platform_admin(pg::Pool db) {
  return [db = std::move(db)](http::Request req, web::Next next) -> boost::asio::awaitable<http::Response> {
    // The caller is found in the request's extensions, so a guard that puts an AuthUser there must
    // run first; otherwise the answer is "Not authenticated".
    const AuthUser* caller = req.extensions.get<AuthUser>();
    if (!caller) co_return AppError::unauthorized("Not authenticated").into_response();
    auto row = co_await db.query_one(kAdminSql, caller->user_id);
    if (!row) co_return AppError(std::move(row).error()).into_response();
    auto admin = row->get<bool>(0);
    if (!admin) co_return AppError(std::move(admin).error()).into_response();
    if (!*admin) co_return AppError::forbidden("Platform admin access required").into_response();
    co_return co_await next(std::move(req));
  };
}

}  // namespace davrel::auth::platform_admin
