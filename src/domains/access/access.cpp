/*
 * Decides whether a user may act on a vantle by chaining database look-ups that stop at the first
 * refusal. member_of and permitted resolve the slug first and pass the resulting id to the
 * membership or permission check, so an unknown slug answers 404 before a 403 can arise. A failed
 * query is kept apart from a negative answer at each step.
 */
#include "domains/access/access.hpp"

#include "domains/access/permissions.hpp"
#include "domains/access/sql.hpp"
#include "pg/typed.hpp"

namespace davrel::access {

boost::asio::awaitable<AppResult<Vantle>> resolve_slug(pg::Pool db, std::string slug) {
  auto v = co_await pg::fetch_opt<Vantle>(db, sql::kVantleBySlug, slug);
  // The result has two layers: the outer one fails when the query fails, the inner one is empty
  // when no row matches.
  if (!v) co_return err(std::move(v).error());
  if (!*v) co_return err(AppError::not_found(std::string(kVantleNotFound)));
  co_return **v;
}

boost::asio::awaitable<AppResult<void>> require_membership(pg::Pool db, VantleId vantle, UserId user,
                                                           std::string refusal) {
  auto member = co_await is_member(db, vantle, user);
  if (!member) co_return err(std::move(member).error());
  if (!*member) co_return err(AppError::forbidden(std::move(refusal)));
  co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<void>> require_permission(pg::Pool db, VantleId vantle, UserId user,
                                                           std::int64_t wanted, std::string refusal) {
  auto mask = co_await permissions::get_effective_permissions(db, vantle, user);
  if (!mask) co_return err(std::move(mask).error());
  // Any one shared bit is enough: a `wanted` of 0x60 (kick and ban) passes with a mask of 0x20
  // alone.
  if (!permissions::has_permission(*mask, wanted)) co_return err(AppError::forbidden(std::move(refusal)));
  co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<Vantle>> member_of(pg::Pool db, std::string slug, UserId caller,
                                                    std::string refusal) {
  auto v = co_await resolve_slug(db, std::move(slug));
  if (!v) co_return v;
  if (auto ok = co_await require_membership(db, v->id, caller, std::move(refusal)); !ok)
    co_return err(std::move(ok).error());
  co_return v;
}

boost::asio::awaitable<AppResult<Vantle>> permitted(pg::Pool db, std::string slug, UserId caller,
                                                    std::int64_t wanted, std::string refusal) {
  auto v = co_await resolve_slug(db, std::move(slug));
  if (!v) co_return v;
  if (auto ok = co_await require_permission(db, v->id, caller, wanted, std::move(refusal)); !ok)
    co_return err(std::move(ok).error());
  co_return v;
}

boost::asio::awaitable<Result<bool, pg::Error>> is_member(pg::Pool db, VantleId vantle, UserId user) {
  co_return co_await pg::exists(db, sql::kIsMember, vantle, user);
}

boost::asio::awaitable<Result<bool, pg::Error>> is_banned(pg::Pool db, VantleId vantle, UserId user) {
  co_return co_await pg::exists(db, sql::kIsBanned, vantle, user);
}

// Runs on the caller's connection and so inside its open transaction, under the locks taken there
// and with its uncommitted changes visible.
boost::asio::awaitable<Result<bool, pg::Error>> is_banned(pg::Connection& c, VantleId vantle, UserId user) {
  co_return co_await pg::exists(c, sql::kIsBanned, vantle, user);
}

}  // namespace davrel::access
