#pragma once
// Appeals: a user appeals, once, an action recorded on a report against
// them; platform administrators list the appeals and decide each pending
// one once (a record only: nothing is lifted or undone).
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "app/groups.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/moderation/records.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::moderation::appeals {

using boost::asio::awaitable;

// POST /api/v1/appeals
awaitable<AppResult<web::Created<AppealResponse>>> create_appeal(auth::AuthUser caller, pg::Pool db,
                                                                 web::Json<CreateAppealRequest> body);
// GET /api/v1/appeals/mine
awaitable<AppResult<std::vector<AppealResponse>>> my_appeals(auth::AuthUser caller, pg::Pool db);
// GET /api/v1/admin/appeals
awaitable<AppResult<std::vector<AppealResponse>>> admin_list_appeals(pg::Pool db, web::Query<StatusPageQuery> query);
// POST /api/v1/admin/appeals/{id}/review
awaitable<AppResult<AppealResponse>> admin_review_appeal(auth::AuthUser caller, pg::Pool db, web::Path<AppealId> id,
                                                         web::Json<ReviewAppealRequest> body);

web::Operation create_appeal_doc();
web::Operation my_appeals_doc();
web::Operation admin_list_appeals_doc();
web::Operation admin_review_appeal_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::moderation::appeals
