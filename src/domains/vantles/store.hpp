#pragma once
// Typed data access for the vantle routes: each function runs the named
// statements of sql.hpp and answers records.
#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/paging.hpp"
#include "domains/access/storage_check.hpp"
#include "domains/ids.hpp"
#include "domains/vantles/mute.hpp"
#include "domains/vantles/records.hpp"
#include "domains/vantles/templates.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "pg/stream.hpp"

namespace davrel::vantles::store {

inline constexpr std::string_view kSlugTakenText = "Slug already taken";
inline constexpr std::string_view kNameTakenText = "Name already taken";

using PgResult = boost::asio::awaitable<Result<pg::TypedStream<VantleResponse>, pg::Error>>;

// Public vantles, most members first; `pattern` (a LIKE pattern, always a
// parameter) filters by name or description.
PgResult discover(const pg::Pool& db, paging::Window w, const std::optional<std::string>& pattern);
// The user's vantles by name.
PgResult list_for_user(const pg::Pool& db, UserId user, paging::Window w);
boost::asio::awaitable<Result<std::optional<VantleResponse>, pg::Error>> find_by_slug(const pg::Pool& db,
                                                                                      const std::string& slug);
boost::asio::awaitable<Result<VantleResponse, pg::Error>> find_by_id(const pg::Pool& db, VantleId id);
boost::asio::awaitable<Result<pg::TypedStream<MemberResponse>, pg::Error>> members(const pg::Pool& db, VantleId vantle,
                                                                                   paging::Window w);

// Whether a vantle has this slug, and whether the shared namespace of user
// and vantle names holds it (case-insensitively).
boost::asio::awaitable<Result<bool, pg::Error>> slug_taken(const pg::Pool& db, const std::string& slug);
boost::asio::awaitable<Result<bool, pg::Error>> name_claimed(const pg::Pool& db, const std::string& name);

struct Created {
  VantleId id;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(Created, (), (id, created_at))

// The vantle, its namespace entry, its owner's membership and the template's
// channels, all or nothing. A unique violation answers as the look-up before
// it would have (409 "Slug already taken" / "Name already taken").
boost::asio::awaitable<AppResult<Created>> create(const pg::Pool& db, const CreateVantleRequest& req, bool is_public,
                                                  UserId owner, const templates::VantleTemplate& tmpl);

boost::asio::awaitable<Result<std::uint64_t, pg::Error>> update(const pg::Pool& db, VantleId id,
                                                                const UpdateVantleRequest& req);

inline constexpr std::string_view kDeleteBlockedText =
    "Vantle cannot be deleted while automod triggers of platform rules refer to it";

// Inside the caller's transaction, with the vantle row locked (FOR UPDATE,
// so no new reference can be added meanwhile): sets the vantle column of
// reports, audit entries and wall posts naming it to null, keeping the rows,
// removes the vantle's own automod rules, then deletes the vantle, whose
// channels, members, roles, invites and the rest go by the schema's
// cascades. Answers the rows deleted (0: no such vantle). The one reference
// that cannot be cleared, an automod trigger of a platform rule (its vantle
// column is not nullable), is a 409 (kDeleteBlockedText); the caller's
// transaction then rolls back.
boost::asio::awaitable<AppResult<std::uint64_t>> delete_locked(pg::Connection& c, VantleId id);

// The owner's deletion: locks the vantle row, then removes the vantle's own
// namespace entry (by its id) and the vantle (delete_locked), in one
// transaction. 404 "Vantle not found" when the row is gone by then.
boost::asio::awaitable<AppResult<void>> remove(const pg::Pool& db, VantleId id);

struct JoinTarget {
  VantleId id;
  bool is_public = true;
};
BOOST_DESCRIBE_STRUCT(JoinTarget, (), (id, is_public))
boost::asio::awaitable<Result<std::optional<JoinTarget>, pg::Error>> join_target(const pg::Pool& db,
                                                                                 const std::string& slug);
enum class JoinOutcome { joined, already_member, banned };
// Inside the caller's transaction: locks the vantle row against a ban
// running at the same time, re-checks the active ban, then inserts the
// membership. A caller refusing the outcome rolls the transaction back.
boost::asio::awaitable<Result<JoinOutcome, pg::Error>> join_unless_banned(pg::Connection& c, VantleId vantle,
                                                                          UserId user);
// The same in a transaction of its own.
boost::asio::awaitable<Result<JoinOutcome, pg::Error>> join(const pg::Pool& db, VantleId vantle, UserId user);

// Takes a member out (role assignments and membership at once), then lets
// the storage check (the grace-period check) see the smaller storage pool.
boost::asio::awaitable<AppResult<void>> remove_member(const pg::Pool& db, VantleId vantle, UserId user,
                                                      const access::StorageCheck& check_storage);

boost::asio::awaitable<Result<std::uint64_t, pg::Error>> mute(const pg::Pool& db, VantleId vantle, UserId user,
                                                              mute::MuteEnd until);
boost::asio::awaitable<Result<std::uint64_t, pg::Error>> unmute(const pg::Pool& db, VantleId vantle, UserId user);

}  // namespace davrel::vantles::store
