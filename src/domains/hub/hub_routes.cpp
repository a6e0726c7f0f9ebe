/*
 * A request name is lower-cased and looked up in the namespace table, which yields an entity type
 * and an id. The type picks one of two builders, each of which gathers its card through several
 * separate queries, and the card is returned wrapped in HubResponse. The first failing query ends
 * the request, so a partly filled card is never sent.
 */
#include "domains/hub/hub_routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/parse.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <utility>
#include <vector>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/hub/records.hpp"
#include "domains/hub/sql.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "pg/typed.hpp"
#include "web/extract.hpp"
#include "web/reply.hpp"

namespace davrel::hub {

using HubResponse = web::OneOf<HubUserCard, HubVantleCard>;

using boost::asio::awaitable;

namespace {

// Carries owner_id besides the public details, because the builder needs it to fetch the owner;
// HubVantleDetail leaves it out.
struct VantleRow {
  VantleId id;
  std::string name;
  std::string slug;
  std::optional<std::string> description;
  std::optional<std::string> icon_url;
  std::optional<std::string> banner_url;
  bool is_public = true;
  UserId owner_id;
};
BOOST_DESCRIBE_STRUCT(VantleRow, (), (id, name, slug, description, icon_url, banner_url, is_public, owner_id))

}  // namespace

std::string lower_case(std::string_view name) {
  auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

namespace {

awaitable<AppResult<HubUserCard>> build_user_hub(const pg::Pool& db, UserId user_id) {
  HubUserCard card;
  DAVREL_CO_TRY_BIND(user, co_await pg::fetch_opt<HubUser>(db, sql::kUser, user_id));
  // The outer value is the query's success, the inner one the row. A namespace entry whose user
  // row is missing ends here as a 404.
  if (!*user) co_return err(AppError::not_found("User not found"));
  card.user = std::move(**user);

  DAVREL_CO_TRY_BIND(settings, co_await db.query_one(sql::kSettings, user_id));
  DAVREL_CO_TRY_BIND(status_text, settings->get<std::optional<std::string>>(0));
  // The statement casts the jsonb column to text, with '[]' for a missing value, so it is read as
  // a string and parsed below.
  DAVREL_CO_TRY_BIND(links, settings->get<std::string>(1));
  DAVREL_CO_TRY_BIND(show_vantles, settings->get<bool>(2));
  boost::system::error_code ec;
  card.custom_links = boost::json::parse(*links, ec);
  if (ec) co_return err(AppError::internal("Stored custom links are not JSON"));

  DAVREL_CO_TRY_BIND(badges, co_await pg::fetch_all<HubBadge>(db, sql::kBadges, user_id));
  card.badges = std::move(*badges);

  // When the user hides them, the query is skipped and the list stays empty, so the reply looks
  // the same as for a user without vantles.
  if (*show_vantles) {
    DAVREL_CO_TRY_BIND(vantles, co_await pg::fetch_all<HubVantle>(db, sql::kVantles, user_id));
    card.vantles = std::move(*vantles);
  }
  card.status = HubStatus{"offline", std::move(*status_text), std::nullopt};
  co_return card;
}

awaitable<AppResult<HubVantleCard>> build_vantle_hub(const pg::Pool& db, VantleId vantle_id) {
  DAVREL_CO_TRY_BIND(v, co_await pg::fetch_opt<VantleRow>(db, sql::kVantle, vantle_id));
  if (!*v) co_return err(AppError::not_found("Vantle not found"));
  // A reference into v, still needed for owner_id after the member count has been awaited.
  auto& row = **v;
  HubVantleCard card;
  card.vantle = HubVantleDetail{row.id, row.name, row.slug, row.description, row.icon_url, row.banner_url, row.is_public};
  DAVREL_CO_TRY_BIND(count, co_await pg::scalar<std::int64_t>(db, sql::kMemberCount, vantle_id));
  card.member_count = *count;
  DAVREL_CO_TRY_BIND(owner, co_await pg::fetch_one<HubOwner>(db, sql::kOwner, row.owner_id));
  card.owner = std::move(*owner);
  co_return card;
}

// GET /api/v1/hub/{name} (public)
awaitable<AppResult<HubResponse>> get_hub(pg::Pool db, web::Path<std::string> name) {
  DAVREL_CO_TRY_BIND(row, co_await db.query_opt(sql::kResolve, lower_case(*name)));
  if (!*row) co_return err(AppError::not_found("Name not found"));
  DAVREL_CO_TRY_BIND(type, (*row)->get<std::string>(0));
  DAVREL_CO_TRY_BIND(id, (*row)->get<Uuid>(1));
  // The namespace id is a bare UUID; only the type beside it says whether it may be wrapped as a
  // UserId or a VantleId.
  if (*type == "user") {
    DAVREL_CO_TRY_BIND(card, co_await build_user_hub(db, UserId(*id)));
    co_return HubResponse{std::move(*card)};
  }
  if (*type == "vantle") {
    DAVREL_CO_TRY_BIND(card, co_await build_vantle_hub(db, VantleId(*id)));
    co_return HubResponse{std::move(*card)};
  }
  co_return err(AppError::internal("Unknown entity type in namespace"));
}

}  // namespace

void register_routes(const app::Groups& groups) {
  groups.pub.get("/api/v1/hub/{name}", DAVREL_HANDLER(hub::get_hub), get_hub_doc());
}

}  // namespace davrel::hub
