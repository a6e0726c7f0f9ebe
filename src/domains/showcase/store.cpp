/*
 * Runs the queries on showcase_items as coroutines, each answering a typed value or a pg::Error.
 * Most functions bind one id to one fixed statement, while update builds its statement from the
 * fields the request carries. insert groups its steps in one transaction, where the lock, the
 * count, the highest position and the new row have to come in that order.
 */
#include "domains/showcase/store.hpp"

#include <limits>

#include "domains/showcase/sql.hpp"
#include "pg/set_list.hpp"
#include "pg/typed.hpp"

namespace davrel::showcase::store {

using boost::asio::awaitable;

PgResult<pg::TypedStream<ShowcaseItemResponse>> list(const pg::Pool& db, UserId user) {
  co_return co_await pg::stream_all<ShowcaseItemResponse>(db, sql::kList, user);
}

PgResult<ShowcaseItemResponse> item(const pg::Pool& db, ShowcaseItemId id) {
  co_return co_await pg::fetch_one<ShowcaseItemResponse>(db, sql::kItem, id);
}

PgResult<std::int64_t> count(const pg::Pool& db, UserId user) {
  co_return co_await pg::scalar<std::int64_t>(db, sql::kCount, user);
}

PgResult<std::optional<UserId>> post_author(const pg::Pool& db, PostId post) {
  co_return co_await pg::scalar_opt<UserId>(db, sql::kPostAuthor, post);
}

PgResult<std::optional<UserId>> owner(const pg::Pool& db, ShowcaseItemId id) {
  co_return co_await pg::scalar_opt<UserId>(db, sql::kOwner, id);
}

PgResult<std::uint64_t> remove(const pg::Pool& db, ShowcaseItemId id) { co_return co_await db.execute(sql::kDelete, id); }

PgResult<std::uint64_t> update(const pg::Pool& db, ShowcaseItemId id, const UpdateShowcaseItemRequest& req) {
  // The id is given first because the WHERE clause below refers to it as $1.
  pg::SetList set(id);
  set.set_if("position", req.position);
  set.set_if("link_title", req.link_title);
  set.set_if("link_description", req.link_description);
  set.set_if("link_image", req.link_image);
  // With no field to write there would be no SET clause, so 0 is answered without a statement.
  // Here 0 does not mean that the item is missing.
  if (set.empty()) co_return std::uint64_t{0};
  co_return co_await db.execute(set.update("showcase_items", "WHERE id = $1"));
}

std::int32_t next_position(std::optional<std::int64_t> max) {
  if (!max) return 1;
  constexpr std::int64_t kTop = std::numeric_limits<std::int32_t>::max();
  // The comparison comes before the addition: 7 gives 8, while 2147483647 and anything above it
  // give 2147483647.
  return static_cast<std::int32_t>(*max >= kTop ? kTop : *max + 1);
}

awaitable<AppResult<ShowcaseItemResponse>> insert(const pg::Pool& db, UserId user, const CreateShowcaseItemRequest& req,
                                                  const OgTags& link) {
  co_return co_await db.transaction([&](pg::Connection& c) -> awaitable<AppResult<ShowcaseItemResponse>> {
    // Taken before the count, so that two inserts for one user cannot both read 19 items and both
    // add one.
    DAVREL_CO_TRY(co_await c.execute(sql::kLockUser, user));
    DAVREL_CO_TRY_BIND(n, co_await pg::scalar<std::int64_t>(c, sql::kCount, user));
    if (*n >= kMaxItems) co_return err(AppError::bad_request(kTooManyText));
    // The inner optional is empty when the user has no items yet; next_position then starts at 1.
    DAVREL_CO_TRY_BIND(max, co_await pg::scalar<std::optional<std::int64_t>>(c, sql::kMaxPosition, user));
    DAVREL_CO_TRY_BIND(row, co_await pg::fetch_one<ShowcaseItemResponse>(
                                c, sql::kInsert, user, req.item_type, req.post_id, req.media_url, req.link_url,
                                link.title, link.description, link.image, next_position(*max)));
    co_return std::move(*row);
  });
}

}  // namespace davrel::showcase::store
