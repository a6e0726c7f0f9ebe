#include "domains/hub/hub_routes.hpp"

#include <boost/json/parse.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <utility>

#include "domains/hub/sql.hpp"
#include "pg/typed.hpp"

namespace davrel::hub {

using boost::asio::awaitable;

namespace {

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

AppError db_error(pg::Error e) { return AppError(std::move(e)); }

}  // namespace

std::string lower_case(std::string_view name) {
  auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

awaitable<AppResult<HubResponse>> get_hub(pg::Pool db, web::Path<std::string> name) {
  auto row = co_await db.query_opt(sql::kResolve, lower_case(*name));
  if (!row) co_return err(db_error(std::move(row).error()));
  if (!*row) co_return err(AppError::not_found("Name not found"));
  auto type = (*row)->get<std::string>(0);
  if (!type) co_return err(db_error(std::move(type).error()));
  auto id = (*row)->get<Uuid>(1);
  if (!id) co_return err(db_error(std::move(id).error()));
  if (*type == "user") {
    auto card = co_await build_user_hub(db, UserId(*id));
    if (!card) co_return err(std::move(card).error());
    co_return HubResponse{std::move(*card)};
  }
  if (*type == "vantle") {
    auto card = co_await build_vantle_hub(db, VantleId(*id));
    if (!card) co_return err(std::move(card).error());
    co_return HubResponse{std::move(*card)};
  }
  co_return err(AppError::internal("Unknown entity type in namespace"));
}

awaitable<AppResult<HubUserCard>> build_user_hub(const pg::Pool& db, UserId user_id) {
  HubUserCard card;
  auto user = co_await pg::fetch_opt<HubUser>(db, sql::kUser, user_id);
  if (!user) co_return err(db_error(std::move(user).error()));
  if (!*user) co_return err(AppError::not_found("User not found"));
  card.user = std::move(**user);

  auto settings = co_await db.query_one(sql::kSettings, user_id);
  if (!settings) co_return err(db_error(std::move(settings).error()));
  auto status_text = settings->get<std::optional<std::string>>(0);
  if (!status_text) co_return err(db_error(std::move(status_text).error()));
  auto links = settings->get<std::string>(1);
  if (!links) co_return err(db_error(std::move(links).error()));
  auto show_vantles = settings->get<bool>(2);
  if (!show_vantles) co_return err(db_error(std::move(show_vantles).error()));
  boost::system::error_code ec;
  card.custom_links = boost::json::parse(*links, ec);
  if (ec) co_return err(AppError::internal("Stored custom links are not JSON"));

  auto badges = co_await pg::fetch_all<HubBadge>(db, sql::kBadges, user_id);
  if (!badges) co_return err(db_error(std::move(badges).error()));
  card.badges = std::move(*badges);

  if (*show_vantles) {
    auto vantles = co_await pg::fetch_all<HubVantle>(db, sql::kVantles, user_id);
    if (!vantles) co_return err(db_error(std::move(vantles).error()));
    card.vantles = std::move(*vantles);
  }
  card.status = HubStatus{"offline", std::move(*status_text), std::nullopt};
  co_return card;
}

awaitable<AppResult<HubVantleCard>> build_vantle_hub(const pg::Pool& db, VantleId vantle_id) {
  auto v = co_await pg::fetch_opt<VantleRow>(db, sql::kVantle, vantle_id);
  if (!v) co_return err(db_error(std::move(v).error()));
  if (!*v) co_return err(AppError::not_found("Vantle not found"));
  auto& row = **v;
  HubVantleCard card;
  card.vantle = HubVantleDetail{row.id, row.name, row.slug, row.description, row.icon_url, row.banner_url, row.is_public};
  auto count = co_await pg::scalar<std::int64_t>(db, sql::kMemberCount, vantle_id);
  if (!count) co_return err(db_error(std::move(count).error()));
  card.member_count = *count;
  auto owner = co_await pg::fetch_one<HubOwner>(db, sql::kOwner, row.owner_id);
  if (!owner) co_return err(db_error(std::move(owner).error()));
  card.owner = std::move(*owner);
  co_return card;
}

void register_routes(const app::Groups& groups) {
  groups.pub.get("/api/v1/hub/{name}", DAVREL_HANDLER(hub::get_hub), get_hub_doc());
}

}  // namespace davrel::hub
