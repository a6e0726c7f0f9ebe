/*
 * Runs the social statements and turns their rows into the records the routes answer with. Most
 * functions bind their arguments and pick a helper by the result expected: one row, perhaps a row,
 * a collected list or a stream. Sending a message takes two statements and runs them in one
 * transaction. Settings pass through SettingsRow and to_settings on the way out, because their
 * links arrive as JSON text that has to be parsed and sorted. Database errors are returned as
 * values, and input is expected to have passed the rules already.
 */
#include "domains/social/store.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "domains/social/rules.hpp"
#include "domains/social/sql.hpp"
#include "json/json.hpp"
#include "pg/typed.hpp"

namespace davrel::social::store {

using boost::asio::awaitable;

namespace {

// The settings as the table gives them back: the links as jsonb text.
struct SettingsRow {
  std::string layout_style;
  std::string vibe_mode;
  std::optional<std::string> accent_color;
  std::optional<std::string> accent_secondary;
  std::optional<std::string> background_type;
  std::optional<std::string> background_value;
  std::optional<std::string> banner_url;
  // Matches the ::real cast in kProfileSettings, which keeps the column single precision whether
  // the value is stored or the default.
  float card_opacity = 1.0f;
  std::int32_t card_blur = 0;
  // Kept as text at this stage; to_settings parses it, so a document that does not parse becomes
  // an error of the whole read.
  pg::Json custom_links;
  // Not optional, so both settings statements replace a null array before it gets here.
  std::vector<Uuid> featured_people;
  bool show_vantles = true;
  bool show_people = true;
  std::optional<std::string> status_text;
};
// A new setting has to be added to this list as well as to the struct, the SQL column list and the
// positional lists below.
BOOST_DESCRIBE_STRUCT(SettingsRow, (),
                      (layout_style, vibe_mode, accent_color, accent_secondary, background_type, background_value,
                       banner_url, card_opacity, card_blur, custom_links, featured_people, show_vantles, show_people,
                       status_text))

Result<profile::SocialSettings, pg::Error> to_settings(Result<SettingsRow, pg::Error> row) {
  // Takes the result and not the row, so both callers can pass on their fetch directly and a
  // failed one leaves here with its error unchanged.
  if (!row) return unexpected(std::move(row).error());
  // Set explicitly because Boost.JSON otherwise stops at 32 levels.
  boost::json::parse_options opts;
  opts.max_depth = 4 * json::kMaxDepth;  // deeper than anything the reader lets in
  boost::system::error_code ec;
  // The overload with an error code reports malformed text through ec instead of throwing.
  auto links = boost::json::parse(row->custom_links.text, ec, {}, opts);
  if (ec) return unexpected(pg::Error::make(pg::Error::Kind::decode, "custom_links: " + ec.message()));
  // Filled by position, so the order must be that of SocialSettings' declaration; two neighbouring
  // strings swapped would still compile. The links are sorted because jsonb orders shorter names
  // first: "b" comes back before "aa" and leaves here after it.
  return profile::SocialSettings{std::move(row->layout_style), std::move(row->vibe_mode),
                                 std::move(row->accent_color), std::move(row->accent_secondary),
                                 std::move(row->background_type), std::move(row->background_value),
                                 std::move(row->banner_url), row->card_opacity, row->card_blur,
                                 rules::with_sorted_keys(links), std::move(row->featured_people),
                                 row->show_vantles, row->show_people, std::move(row->status_text)};
}

// A one-column record for the answer of kTogglePin.
struct Pinned {
  bool pinned = false;
};
BOOST_DESCRIBE_STRUCT(Pinned, (), (pinned))

}  // namespace

PgResult<bool> user_exists(const pg::Pool& db, UserId user) { co_return co_await pg::exists(db, sql::kUserExists, user); }

// ---- direct messages

PgResult<pg::TypedStream<dm::ConversationResponse>> conversations(const pg::Pool& db, UserId user) {
  // The user may be on either side of the stored pair: for user 7 a row (3, 7) gives 3 as the
  // other user, and a row (7, 9) gives 9.
  co_return co_await pg::stream_all<dm::ConversationResponse>(db, sql::kConversations, user);
}

// The pair must come from rules::ordered_pair; it is bound as it stands and not sorted here.
PgResult<bool> conversation_exists(const pg::Pool& db, std::pair<UserId, UserId> pair) {
  co_return co_await pg::exists(db, sql::kConversationExists, pair.first, pair.second);
}

PgResult<pg::TypedStream<dm::DmResponse>> history(const pg::Pool& db, UserId caller, UserId other, paging::Window w) {
  co_return co_await pg::stream_all<dm::DmResponse>(db, sql::kHistory, caller, other, w.limit, w.offset);
}

PgResult<std::optional<std::string>> username_of(const pg::Pool& db, UserId user) {
  co_return co_await pg::scalar_opt<std::string>(db, sql::kUsernameById, user);
}

awaitable<AppResult<SentMessage>> send_message(const pg::Pool& db, UserId sender, UserId recipient,
                                               const std::string& content) {
  // The message keeps its direction while the conversation row is ordered: from 9 to 4, the
  // message is stored as (9, 4) and the conversation as (4, 9).
  const auto [user_a, user_b] = rules::ordered_pair(sender, recipient);
  // The lambda captures by reference, which holds because the transaction is awaited here, while
  // this coroutine's frame and the caller's arguments are alive.
  co_return co_await db.transaction([&](pg::Connection& c) -> awaitable<AppResult<SentMessage>> {
    // Both statements go through c, the transaction's connection; one given db would not be part
    // of the transaction.
    DAVREL_CO_TRY_BIND(sent, co_await pg::fetch_one<SentMessage>(c, sql::kInsertMessage, sender, recipient, content));
    // The first message between two users creates the row; later ones just move its time, which
    // sorts the list of conversations.
    DAVREL_CO_TRY(co_await c.execute(sql::kTouchConversation, user_a, user_b));
    co_return *sent;
  });
}

// ---- wall posts

PgResult<std::optional<posts::PostResponse>> post(const pg::Pool& db, PostId id) {
  co_return co_await pg::fetch_opt<posts::PostResponse>(db, sql::kPostById, id);
}

PgResult<pg::TypedStream<posts::PostResponse>> posts_by(const pg::Pool& db, UserId author, paging::Window w) {
  co_return co_await pg::stream_all<posts::PostResponse>(db, sql::kPostsByAuthor, author, w.limit, w.offset);
}

// Tells a missing post, an empty optional, from a failed query, an error; the routes answer the
// two differently.
PgResult<std::optional<UserId>> post_author(const pg::Pool& db, PostId id) {
  co_return co_await pg::scalar_opt<UserId>(db, sql::kPostAuthor, id);
}

PgResult<posts::PostResponse> create_post(const pg::Pool& db, UserId author, const std::string& content) {
  co_return co_await pg::fetch_one<posts::PostResponse>(db, sql::kInsertPost, author, content);
}

// An empty optional is bound as null, which keeps the stored text. The statement is expected to
// return a row, so callers look the post up first.
PgResult<posts::PostResponse> update_post(const pg::Pool& db, PostId id, const std::optional<std::string>& content) {
  co_return co_await pg::fetch_one<posts::PostResponse>(db, sql::kUpdatePost, id, content);
}

// Gives the number of rows removed, 1 or 0, as the id picks at most one post.
PgResult<std::uint64_t> delete_post(const pg::Pool& db, PostId id) {
  co_return co_await db.execute(sql::kDeletePost, id);
}

PgResult<bool> toggle_pin(const pg::Pool& db, PostId id) {
  auto row = co_await pg::fetch_one<Pinned>(db, sql::kTogglePin, id);
  if (!row) co_return unexpected(std::move(row).error());
  co_return row->pinned;
}

// ---- settings, status and the profile

PgResult<profile::SocialSettings> upsert_settings(const pg::Pool& db, UserId user,
                                                  const profile::UpdateSocialSettingsRequest& req) {
  // Stays empty when no opacity was sent, so a null reaches the statement and the stored value is
  // kept. Otherwise the double is narrowed before binding, to a float like the one read back.
  std::optional<float> opacity;
  if (req.card_opacity) opacity = rules::to_single(*req.card_opacity);
  // The same pattern as the opacity: the links are serialized to text if given, and bound as null
  // if not.
  std::optional<pg::Json> links;
  if (req.custom_links) links = pg::Json{boost::json::serialize(*req.custom_links)};
  // The arguments after the statement are $1 to $15 in order: opacity is $9, links $11 and the
  // status $15. Several neighbours are optional strings, so a swap would compile and store values
  // in the wrong columns.
  co_return to_settings(co_await pg::fetch_one<SettingsRow>(
      db, sql::kUpsertSettings, user, req.layout_style, req.vibe_mode, req.accent_color, req.accent_secondary,
      req.background_type, req.background_value, req.banner_url, opacity, req.card_blur, links, req.featured_people,
      req.show_vantles, req.show_people, req.status_text));
}

PgResult<std::optional<std::string>> upsert_status(const pg::Pool& db, UserId user,
                                                   const std::optional<std::string>& text) {
  auto row = co_await db.query_one(sql::kUpsertStatus, user, text);
  if (!row) co_return unexpected(std::move(row).error());
  // Read as an optional because the status just stored may be null. It is the statement's one
  // column, hence index 0.
  co_return row->get<std::optional<std::string>>(0);
}

PgResult<std::optional<profile::ProfileUser>> profile_user(const pg::Pool& db, const std::string& username) {
  co_return co_await pg::fetch_opt<profile::ProfileUser>(db, sql::kProfileUser, username);
}

PgResult<profile::SocialSettings> settings_of(const pg::Pool& db, UserId user) {
  // fetch_one suits a user who never stored settings too: the statement starts from the id and
  // left-joins the table, so a row with the defaults comes back.
  co_return to_settings(co_await pg::fetch_one<SettingsRow>(db, sql::kProfileSettings, user));
}

PgResult<pg::TypedStream<profile::ProfileBadge>> badges_of(const pg::Pool& db, UserId user) {
  // A stream, because the number of badges has no limit; the profile route writes them as they
  // arrive. The lists below are collected into vectors instead.
  co_return co_await pg::stream_all<profile::ProfileBadge>(db, sql::kProfileBadges, user);
}

PgResult<std::vector<profile::ProfileVantle>> vantles_of(const pg::Pool& db, UserId user) {
  co_return co_await pg::fetch_all<profile::ProfileVantle>(db, sql::kProfileVantles, user);
}

PgResult<std::vector<profile::ShowcaseItemBrief>> showcase_of(const pg::Pool& db, UserId user) {
  co_return co_await pg::fetch_all<profile::ShowcaseItemBrief>(db, sql::kProfileShowcase, user);
}

PgResult<std::vector<profile::ProfilePost>> wall_posts_of(const pg::Pool& db, UserId user) {
  co_return co_await pg::fetch_all<profile::ProfilePost>(db, sql::kProfilePosts, user);
}

}  // namespace davrel::social::store
