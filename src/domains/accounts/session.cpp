#include "domains/accounts/session.hpp"

#include <fmt/format.h>

#include "common/time.hpp"
#include "json/json.hpp"
#include "valkey/script.hpp"

namespace davrel::session {
namespace {

std::string session_key(std::string_view id) {
  std::string k = "session:";
  k += id;
  return k;
}
std::string user_sessions_key(UserId user_id) { return "user_sessions:" + user_id.to_string(); }

// Reads the record and renews it in the same round trip, but only when it
// decodes as a session as far as the server's JSON decoder can tell: an
// object whose user_id is UUID text (the forms the server's UUID reader
// takes) and whose username, email and created_at are texts. Anything else
// comes back unrenewed, for the caller to refuse. KEYS[1] the session's key,
// ARGV[1] its life in seconds.
const valkey::Script& read_session_script() {
  static const valkey::Script script(
      "local text = redis.call('GET', KEYS[1]) "
      "if not text then return false end "
      "local function is_uuid(u) "
      "  if type(u) ~= 'string' then return false end "
      "  if #u == 45 and u:sub(1, 9) == 'urn:uuid:' then u = u:sub(10) end "
      "  if #u == 38 and u:sub(1, 1) == '{' and u:sub(38) == '}' then u = u:sub(2, 37) end "
      "  if #u == 36 then "
      "    return u:find('^%x%x%x%x%x%x%x%x%-%x%x%x%x%-%x%x%x%x%-%x%x%x%x%-%x%x%x%x%x%x%x%x%x%x%x%x$') ~= nil "
      "  end "
      "  return #u == 32 and u:find('^%x+$') ~= nil "
      "end "
      "local ok, s = pcall(cjson.decode, text) "
      "if ok and type(s) == 'table' and is_uuid(s.user_id) and type(s.username) == 'string' "
      "    and type(s.email) == 'string' and type(s.created_at) == 'string' then "
      "  redis.call('EXPIRE', KEYS[1], ARGV[1]) "
      "end "
      "return text");
  return script;
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

awaitable<AppResult<std::string>> create_session(const valkey::Connection& valkey, UserId user_id,
                                                 std::string_view username, std::string_view email) {
  std::string id = Uuid::random_v4().to_string();
  SessionData data{user_id, std::string(username), std::string(email), format_rfc3339_offset(now())};
  std::string text = json::encode(data);
  auto set = co_await valkey.set_ex(session_key(id), text, kSessionSeconds);
  if (!set) co_return err(AppError::internal(fmt::format("Valkey SET error: {}", set.error().message)));
  auto add = co_await valkey.sadd(user_sessions_key(user_id), id);
  if (!add) co_return err(AppError::internal(fmt::format("Valkey SADD error: {}", add.error().message)));
  co_return id;
}

awaitable<AppResult<std::optional<SessionData>>> get_session(const valkey::Connection& valkey,
                                                             std::string_view session_id) {
  // Read and, when it decodes, renewed in one round trip (one script).
  auto got = co_await read_session_script().run(valkey, {session_key(session_id)}, {std::to_string(kSessionSeconds)});
  if (!got) co_return err(AppError::internal(fmt::format("Valkey GET error: {}", got.error().message)));
  if (got->is_nil()) co_return std::optional<SessionData>{};
  if (got->type != valkey::Reply::Type::string)
    co_return err(AppError::internal(fmt::format("Valkey GET error: unexpected {} reply", valkey::type_name(got->type))));
  auto data = json::decode<SessionData>(got->str);
  if (!data) co_return err(AppError::internal(fmt::format("Session deserialize error: {}", data.error().message)));
  co_return std::optional<SessionData>(std::move(*data));
}

awaitable<AppResult<void>> delete_session(const valkey::Connection& valkey, std::string_view session_id) {
  auto r = co_await valkey.del(session_key(session_id));
  if (!r) co_return err(AppError::internal(fmt::format("Valkey DEL error: {}", r.error().message)));
  co_return AppResult<void>{};
}

awaitable<AppResult<void>> delete_user_sessions(const valkey::Connection& valkey, UserId user_id) {
  std::string set_key = user_sessions_key(user_id);
  auto ids = co_await valkey.smembers(set_key);
  if (!ids) co_return err(AppError::internal(fmt::format("Valkey SMEMBERS error: {}", ids.error().message)));
  for (const auto& id : *ids) {
    auto r = co_await valkey.del(session_key(id));
    if (!r) co_return err(AppError::internal(fmt::format("Valkey DEL error: {}", r.error().message)));
  }
  auto r = co_await valkey.del(set_key);
  if (!r) co_return err(AppError::internal(fmt::format("Valkey DEL error: {}", r.error().message)));
  co_return AppResult<void>{};
}

std::optional<std::string> find_session_cookie(const http::Headers& headers, bool skip_empty) {
  auto value = headers.get("cookie");
  if (!value || !http::is_visible_ascii(*value)) return std::nullopt;
  std::string_view rest = *value;
  while (true) {
    auto semi = rest.find(';');
    std::string_view piece = trim_ws(rest.substr(0, semi));
    if (piece.starts_with(kCookieName) && piece.size() > kCookieName.size() && piece[kCookieName.size()] == '=') {
      auto id = piece.substr(kCookieName.size() + 1);
      if (!id.empty() || !skip_empty) return std::string(id);
    }
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

namespace {

// The attributes both cookies share. With no chat domain the cookie carries
// no Domain attribute: the browser keeps it for the server's own host alone,
// which is what a server reached as http://localhost needs (a "Domain=."
// would make the browser drop it).
std::string cookie_attributes(std::string_view domain) {
  std::string out;
  if (!domain.empty()) out = fmt::format("; Domain=.{}", domain);
  out += "; Path=/; HttpOnly; Secure; SameSite=None";
  return out;
}

}  // namespace

std::string session_cookie(std::string_view session_id, std::string_view domain) {
  return fmt::format("{}={}{}; Max-Age={}", kCookieName, session_id, cookie_attributes(domain), kSessionSeconds);
}

std::string clear_session_cookie(std::string_view domain) {
  return fmt::format("{}={}; Max-Age=0", kCookieName, cookie_attributes(domain));
}

}  // namespace davrel::session
