/*
 * Turns look-up results into a pass or an AppError, so that a handler can stop at the first guard
 * that fails. Each guard hands on a failed look-up before it examines the answer; a database error
 * is therefore not mistaken for an unknown slug or a refusal.
 */
#include "vantle/guards.hpp"

#include "roles/permissions.hpp"
#include "vantle/membership.hpp"

namespace davrel::vantle::guards {

boost::asio::awaitable<AppResult<Uuid>> resolve_slug(pg::Pool db, std::string slug) {
  auto id = co_await membership::get_vantle_id_by_slug(db, std::move(slug));
  if (!id) co_return err(std::move(id).error());
  // The outer result tells whether the query worked, the inner optional whether a row matched; the
  // return below therefore dereferences twice.
  if (!*id) co_return err(AppError::not_found(std::string(kVantleNotFound)));
  co_return **id;
}

boost::asio::awaitable<AppResult<void>> require_membership(pg::Pool db, Uuid vantle_id, Uuid user_id,
                                                           std::string refusal) {
  auto member = co_await membership::is_member(db, vantle_id, user_id);
  if (!member) co_return err(std::move(member).error());
  if (!*member) co_return err(AppError::forbidden(std::move(refusal)));
  co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<void>> require_permission(pg::Pool db, Uuid vantle_id, Uuid user_id,
                                                           std::int64_t wanted, std::string refusal) {
  auto mask = co_await roles::permissions::get_effective_permissions(db, vantle_id, user_id);
  if (!mask) co_return err(std::move(mask).error());
  if (!roles::permissions::has_permission(*mask, wanted)) co_return err(AppError::forbidden(std::move(refusal)));
  co_return AppResult<void>{};
}

}  // namespace davrel::vantle::guards
