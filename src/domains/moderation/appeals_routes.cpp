/*
 * Handles filing, listing and deciding appeals. Writing requests pass a rules check before the
 * database is touched, then go through the moderation store; both lists are streamed from the
 * store's rows. A review updates the appeal, reads it back for the reply and then leaves an audit
 * entry. The handlers contain no administrator check of their own, so access depends on the group
 * each route is registered in.
 */
#include "domains/moderation/appeals_routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <utility>
#include <vector>

#include "app/groups.hpp"
#include "common/paging.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/moderation/audit.hpp"
#include "domains/moderation/records.hpp"
#include "domains/moderation/rules.hpp"
#include "domains/moderation/store.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/reply.hpp"
#include "web/streamed.hpp"

namespace davrel::moderation::appeals {

using boost::asio::awaitable;

namespace {

// POST /api/v1/appeals
awaitable<AppResult<web::Created<AppealResponse>>> create_appeal(auth::AuthUser caller, pg::Pool db,
                                                                 web::Json<CreateAppealRequest> body) {
  const auto& req = *body;
  if (auto refused = rules::check_appeal(req)) co_return err(AppError::bad_request(*refused));
  DAVREL_CO_TRY_BIND(target, co_await store::action_target(db, req.report_action_id));
  // Two levels of absence get the same answer: no such action, or an action that names no target
  // user. Both must be ruled out before the triple dereference below.
  if (!*target || !**target) co_return err(AppError::not_found("Report action not found"));
  if (***target != caller.user_id)
    co_return err(AppError::forbidden("You can only appeal actions against yourself"));
  // Inserts without first looking for an earlier appeal and lets the unique constraint decide. Of
  // two simultaneous requests for the same action, one gets its row and the other the conflict,
  // which a prior lookup could not guarantee.
  auto row = co_await store::insert_appeal(db, req.report_action_id, caller.user_id, req.reason);
  if (!row) {
    // One appeal per user and action, whatever became of the first one.
    if (row.error().is_unique_violation())
      co_return err(AppError::conflict("You have already appealed this action"));
    co_return err(std::move(row).error());
  }
  co_return web::Created{std::move(*row)};
}

// GET /api/v1/appeals/mine
awaitable<AppResult<web::Streamed<AppealResponse>>> my_appeals(auth::AuthUser caller, pg::Pool db) {
  DAVREL_CO_TRY_BIND(rows, co_await store::appeals_by(db, caller.user_id));
  co_return co_await web::stream_list(std::move(*rows));
}

// GET /api/v1/admin/appeals
awaitable<AppResult<web::Streamed<AppealResponse>>> admin_list_appeals(pg::Pool db, web::Query<StatusPageQuery> query) {
  const auto w = paging::kModerationLists.window(query->page, query->per_page);
  // A missing status is passed to the store as the word "all".
  DAVREL_CO_TRY_BIND(rows, co_await store::appeals_page(db, query->status.value_or("all"), w));
  co_return co_await web::stream_list(std::move(*rows));
}

// POST /api/v1/admin/appeals/{id}/review
awaitable<AppResult<AppealResponse>> admin_review_appeal(auth::AuthUser caller, pg::Pool db, web::Path<AppealId> id,
                                                         web::Json<ReviewAppealRequest> body) {
  const auto& req = *body;
  if (auto refused = rules::check_review(req)) co_return err(AppError::bad_request(*refused));
  // Yields the number of rows changed. Zero ends the request before the audit call, so a review
  // that changed nothing leaves no entry.
  DAVREL_CO_TRY_BIND(changed, co_await store::review_appeal(db, *id, req.status, caller.user_id, req.reason));
  if (*changed == 0) co_return err(AppError::not_found("Appeal not found or already reviewed"));
  DAVREL_CO_TRY_BIND(row, co_await store::appeal(db, *id));
  // The reason starts as null so that the key is present in every entry, with or without a given
  // reason.
  boost::json::object meta{{"status", req.status}, {"reason", nullptr}};
  if (req.reason) meta["reason"] = *req.reason;
  // Returns nothing to check: a failed write is logged inside and the reviewed appeal is still
  // answered. The nullopt is the vantle id, left empty for this platform-level act.
  co_await audit::record(db, caller.user_id, audit::action::kAdminReviewAppeal, audit::target::kAppeal, id->uuid(),
                         std::nullopt, boost::json::value(std::move(meta)));
  co_return std::move(*row);
}

}  // namespace

void register_routes(const app::Groups& groups) {
  groups.signed_in.post("/api/v1/appeals", DAVREL_HANDLER(appeals::create_appeal), create_appeal_doc());
  groups.signed_in.get("/api/v1/appeals/mine", DAVREL_HANDLER(appeals::my_appeals), my_appeals_doc());
  groups.admin.get("/api/v1/admin/appeals", DAVREL_HANDLER(appeals::admin_list_appeals), admin_list_appeals_doc());
  groups.admin.post("/api/v1/admin/appeals/{id}/review", DAVREL_HANDLER(appeals::admin_review_appeal),
                    admin_review_appeal_doc());
}

}  // namespace davrel::moderation::appeals
