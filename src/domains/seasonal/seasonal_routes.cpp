/*
 * Serves the seasonal catalogue and egg schedule to administrators and the active eggs to the
 * public. A handler receives its pool, path and body ready extracted, applies the create rules
 * where there are any, runs the statements of sql.hpp and wraps the rows in a reply. Failures
 * travel as the error side of the result: the try macros leave the handler early with it, while
 * known cases are first turned into a 400, 404 or 409. Routes take effect only once
 * register_routes has added them to their group.
 */
#include "domains/seasonal/seasonal_routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>
#include <vector>

#include "app/groups.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/seasonal/records.hpp"
#include "domains/seasonal/rules.hpp"
#include "domains/seasonal/sql.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "pg/stream.hpp"
#include "pg/set_list.hpp"
#include "pg/typed.hpp"
#include "web/extract.hpp"
#include "web/reply.hpp"
#include "web/streamed.hpp"

namespace davrel::seasonal {

using MessageResponse = SeasonalMessageResponse;
using boost::asio::awaitable;

namespace {
constexpr std::string_view kEggNotFound = "Seasonal egg not found";
}

// ---- element catalogue

namespace {

// GET /api/v1/admin/seasonal/elements
awaitable<AppResult<web::Streamed<SeasonalElement>>> list_elements(auth::AuthUser, pg::Pool db) {
  // A query that fails to start leaves here as an error, before any reply has been made from the
  // rows.
  DAVREL_CO_TRY_BIND(rows, co_await pg::stream_all<SeasonalElement>(db, sql::kListElements));
  co_return co_await web::stream_list(std::move(*rows));
}

// POST /api/v1/admin/seasonal/elements
awaitable<AppResult<web::Created<SeasonalElement>>> create_element(auth::AuthUser, pg::Pool db,
                                                                   web::Json<CreateElementRequest> body) {
  const auto& req = *body;
  // The rules run before the insert, so a refused body never reaches the database.
  if (auto refused = rules::check_element(req)) co_return err(AppError::bad_request(std::move(*refused)));
  // The arguments fill $1 to $6 by position, so they must keep the order of the insert's column
  // list.
  auto row = co_await pg::fetch_one<SeasonalElement>(db, sql::kInsertElement, req.id, req.theme, req.name,
                                                     req.description, req.layer_type, req.artist);
  // Tested by hand instead of with the macro, because one kind of failure gets its own answer.
  if (!row) {
    // A taken key is found by the insert itself.
    if (row.error().is_unique_violation())
      co_return err(AppError::conflict("Element '" + req.id + "' already exists"));
    co_return err(std::move(row).error());
  }
  co_return web::Created{std::move(*row)};
}

// ---- egg schedule

// GET /api/v1/admin/seasonal
awaitable<AppResult<web::Streamed<SeasonalEgg>>> list_eggs(auth::AuthUser, pg::Pool db) {
  DAVREL_CO_TRY_BIND(rows, co_await pg::stream_all<SeasonalEgg>(db, sql::kListEggs));
  co_return co_await web::stream_list(std::move(*rows));
}

// POST /api/v1/admin/seasonal
awaitable<AppResult<web::Created<SeasonalEgg>>> create_egg(auth::AuthUser, pg::Pool db,
                                                           web::Json<CreateEggRequest> body) {
  const auto& req = *body;
  if (auto refused = rules::check_egg(req)) co_return err(AppError::bad_request(std::move(*refused)));
  // The row comes back through RETURNING, so the reply shows the id and creation time that the
  // request does not hold.
  DAVREL_CO_TRY_BIND(
      row, co_await pg::fetch_one<SeasonalEgg>(db, sql::kInsertEgg, req.theme, req.element_id, req.layer, req.position,
                                               req.opacity, req.enabled, req.start_date, req.end_date));
  co_return web::Created{std::move(*row)};
}

// PATCH /api/v1/admin/seasonal/{id}
awaitable<AppResult<SeasonalEgg>> update_egg(auth::AuthUser, web::Path<Uuid> id, pg::Pool db,
                                             web::Json<UpdateEggRequest> body) {
  const auto& req = *body;
  // Asked first, so an unknown id gets a 404 even when the body holds no fields and no update
  // would run.
  DAVREL_CO_TRY_BIND(found, co_await pg::exists(db, sql::kEggExists, *id));
  if (!*found) co_return err(AppError::not_found(kEggNotFound));
  // The id is bound first because the WHERE text below calls it $1.
  pg::SetList set(*id);
  set.set_if("theme", req.theme);
  set.set_if("element_id", req.element_id);
  set.set_if("layer", req.layer);
  set.set_if("position", req.position);
  set.set_if("opacity", req.opacity);
  set.set_if("enabled", req.enabled);
  set.set_if("start_date", req.start_date);
  set.set_if("end_date", req.end_date);
  // An empty body is accepted: with nothing to set the update is skipped, and the stored egg is
  // answered as it stands.
  if (!set.empty()) {
    DAVREL_CO_TRY(co_await db.execute(set.update("seasonal_eggs", "WHERE id = $1")));
  }
  // Read again after the update, so the reply holds the kept fields along with the changed ones.
  DAVREL_CO_TRY_BIND(egg, co_await pg::fetch_one<SeasonalEgg>(db, sql::kGetEgg, *id));
  co_return std::move(*egg);
}

// DELETE /api/v1/admin/seasonal/{id}
awaitable<AppResult<MessageResponse>> delete_egg(auth::AuthUser, pg::Pool db, web::Path<Uuid> id) {
  DAVREL_CO_TRY_BIND(removed, co_await db.execute(sql::kDeleteEgg, *id));
  // The delete's own row count tells whether the egg existed, so no separate query is needed;
  // deleting the same id twice gives a 404 the second time.
  if (*removed == 0) co_return err(AppError::not_found(kEggNotFound));
  co_return MessageResponse{"Seasonal egg deleted"};
}

// ---- public feed

// GET /api/v1/seasonal/active (public)
awaitable<AppResult<ActiveEggsResponse>> get_active_eggs(pg::Pool db) {
  // Collected into a vector rather than streamed, because the reply wraps the list in an object
  // that owns it.
  DAVREL_CO_TRY_BIND(rows, co_await pg::fetch_all<ActiveEgg>(db, sql::kActiveEggs));
  co_return ActiveEggsResponse{std::move(*rows)};
}

}  // namespace

void register_routes(const app::Groups& groups) {
  // Everything under /admin goes through this group; only the feed is added to the public one.
  auto& a = groups.admin;
  a.get("/api/v1/admin/seasonal", DAVREL_HANDLER(seasonal::list_eggs), list_eggs_doc());
  a.post("/api/v1/admin/seasonal", DAVREL_HANDLER(seasonal::create_egg), create_egg_doc());
  a.patch("/api/v1/admin/seasonal/{id}", DAVREL_HANDLER(seasonal::update_egg), update_egg_doc());
  a.delete_("/api/v1/admin/seasonal/{id}", DAVREL_HANDLER(seasonal::delete_egg), delete_egg_doc());
  // This path also has the shape of the {id} pattern, but the methods do not overlap: elements
  // takes GET and POST, {id} takes PATCH and DELETE.
  a.get("/api/v1/admin/seasonal/elements", DAVREL_HANDLER(seasonal::list_elements), list_elements_doc());
  a.post("/api/v1/admin/seasonal/elements", DAVREL_HANDLER(seasonal::create_element), create_element_doc());
  groups.pub.get("/api/v1/seasonal/active", DAVREL_HANDLER(seasonal::get_active_eggs), get_active_eggs_doc());
}

}  // namespace davrel::seasonal
