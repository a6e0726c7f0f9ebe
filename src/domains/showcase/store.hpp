#pragma once
// Typed access to showcase_items.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "domains/showcase/records.hpp"
#include "domains/showcase/scraper.hpp"
#include "error/app_error.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"
#include "pg/stream.hpp"

namespace davrel::showcase::store {

inline constexpr std::int64_t kMaxItems = 20;
inline constexpr std::string_view kTooManyText = "Maximum 20 showcase items allowed";

template <class T>
using PgResult = boost::asio::awaitable<Result<T, pg::Error>>;

PgResult<pg::TypedStream<ShowcaseItemResponse>> list(const pg::Pool& db, UserId user);
PgResult<ShowcaseItemResponse> item(const pg::Pool& db, ShowcaseItemId id);
PgResult<std::int64_t> count(const pg::Pool& db, UserId user);
PgResult<std::optional<UserId>> post_author(const pg::Pool& db, PostId post);
PgResult<std::optional<UserId>> owner(const pg::Pool& db, ShowcaseItemId id);
PgResult<std::uint64_t> remove(const pg::Pool& db, ShowcaseItemId id);
PgResult<std::uint64_t> update(const pg::Pool& db, ShowcaseItemId id, const UpdateShowcaseItemRequest& req);

// The next position after `max` (1 for none), computed without overflow
// and kept at the largest 32-bit value.
std::int32_t next_position(std::optional<std::int64_t> max);

// Inserts at the next position, under the user's lock, unless the user
// already holds kMaxItems items (400 kTooManyText).
boost::asio::awaitable<AppResult<ShowcaseItemResponse>> insert(const pg::Pool& db, UserId user,
                                                               const CreateShowcaseItemRequest& req,
                                                               const OgTags& link);

}  // namespace davrel::showcase::store
