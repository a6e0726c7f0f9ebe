#pragma once
// Typed data access for the social routes: each function runs the named
// statements of sql.hpp and answers records.
#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "domains/social/dm_records.hpp"
#include "domains/social/paging.hpp"
#include "domains/social/post_records.hpp"
#include "domains/social/profile_records.hpp"
#include "error/app_error.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"
#include "pg/stream.hpp"
#include "pg/types.hpp"

namespace davrel::social::store {

template <class T>
using PgResult = boost::asio::awaitable<Result<T, pg::Error>>;

PgResult<bool> user_exists(const pg::Pool& db, UserId user);

// ---- direct messages
PgResult<pg::TypedStream<dm::ConversationResponse>> conversations(const pg::Pool& db, UserId user);
// `pair` ordered (see rules::ordered_pair).
PgResult<bool> conversation_exists(const pg::Pool& db, std::pair<UserId, UserId> pair);
PgResult<pg::TypedStream<dm::DmResponse>> history(const pg::Pool& db, UserId caller, UserId other, paging::Window w);
PgResult<std::optional<std::string>> username_of(const pg::Pool& db, UserId user);

struct SentMessage {
  DirectMessageId id;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(SentMessage, (), (id, created_at))

// The message and its pair's conversation, in one transaction: a message
// is never stored without the conversation that shows it.
boost::asio::awaitable<AppResult<SentMessage>> send_message(const pg::Pool& db, UserId sender, UserId recipient,
                                                            const std::string& content);

// ---- wall posts
PgResult<std::optional<posts::PostResponse>> post(const pg::Pool& db, PostId id);
PgResult<pg::TypedStream<posts::PostResponse>> posts_by(const pg::Pool& db, UserId author, paging::Window w);
PgResult<std::optional<UserId>> post_author(const pg::Pool& db, PostId id);
PgResult<posts::PostResponse> create_post(const pg::Pool& db, UserId author, const std::string& content);
PgResult<posts::PostResponse> update_post(const pg::Pool& db, PostId id, const std::optional<std::string>& content);
PgResult<std::uint64_t> delete_post(const pg::Pool& db, PostId id);
// The new value of `pinned`.
PgResult<bool> toggle_pin(const pg::Pool& db, PostId id);

// ---- settings, status and the profile
PgResult<profile::SocialSettings> upsert_settings(const pg::Pool& db, UserId user,
                                                  const profile::UpdateSocialSettingsRequest& req);
PgResult<std::optional<std::string>> upsert_status(const pg::Pool& db, UserId user,
                                                   const std::optional<std::string>& text);

PgResult<std::optional<profile::ProfileUser>> profile_user(const pg::Pool& db, const std::string& username);
// The stored settings, or the defaults when the user has none.
PgResult<profile::SocialSettings> settings_of(const pg::Pool& db, UserId user);
PgResult<pg::TypedStream<profile::ProfileBadge>> badges_of(const pg::Pool& db, UserId user);
PgResult<std::vector<profile::ProfileVantle>> vantles_of(const pg::Pool& db, UserId user);
PgResult<std::vector<profile::ShowcaseItemBrief>> showcase_of(const pg::Pool& db, UserId user);
PgResult<std::vector<profile::ProfilePost>> wall_posts_of(const pg::Pool& db, UserId user);

}  // namespace davrel::social::store
