/*
 * Limits the guesses at a second-factor code with three Valkey keys: a marker for the pending
 * login, a count beside it and a count per account. start_pending_login writes the marker;
 * take_attempt then charges both counts before the code is known to be right, and
 * give_back_attempt takes the charge off the account. take_account_attempt charges the account's
 * count alone, under the same bound.
 */
#include "domains/accounts/pending_login.hpp"

#include <fmt/format.h>

#include "domains/accounts/attempts.hpp"
#include "domains/accounts/jwt.hpp"

namespace davrel::auth {

namespace {

// One script, so no attempt can fall between the new marker and the removal of an old count for
// the same token. KEYS: the pending login, its attempts. ARGV: the pending login's life in
// seconds.
constexpr std::string_view kStartPendingScript =
    "redis.call('SET', KEYS[1], '1', 'EX', ARGV[1]) redis.call('DEL', KEYS[2]) return 1";
// KEYS: the pending login, its attempts, the account's wrong codes. ARGV:
// the pending login's life and bound, the account's window and bound.
constexpr std::string_view kTakeAttemptScript =
    "if redis.call('EXISTS', KEYS[1]) == 0 then return -1 end "
    "local failed = tonumber(redis.call('GET', KEYS[3]) or '0') "
    "if failed >= tonumber(ARGV[4]) then return -2 end "
    "local n = redis.call('INCR', KEYS[2]) "
    "if n == 1 then redis.call('EXPIRE', KEYS[2], ARGV[1]) end "
    "if n > tonumber(ARGV[2]) then redis.call('DEL', KEYS[1]) return -1 end "
    "if redis.call('INCR', KEYS[3]) == 1 then redis.call('EXPIRE', KEYS[3], ARGV[3]) end "
    "return n";

}  // namespace

std::string pending_login_key(std::string_view mfa_session_token) {
  return fmt::format("mfa:{}", jwt::hash_token(mfa_session_token));
}
std::string pending_attempts_key(std::string_view mfa_session_token) {
  return fmt::format("mfa_attempts:{}", jwt::hash_token(mfa_session_token));
}

std::string account_failures_key(std::string_view user_id) { return fmt::format("mfa_failures:{}", user_id); }

boost::asio::awaitable<AppResult<void>> start_pending_login(const valkey::Connection& valkey,
                                                            std::string_view mfa_session_token) {
  if (auto r = co_await valkey.command({"EVAL", kStartPendingScript, "2", pending_login_key(mfa_session_token),
                                        pending_attempts_key(mfa_session_token), std::to_string(kPendingLoginSeconds)});
      !r)
    co_return err(AppError::internal(fmt::format("Valkey SET error: {}", r.error().message)));
  co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<int64_t>> take_attempt(const valkey::Connection& valkey,
                                                        std::string_view mfa_session_token, std::string_view user_id) {
  // The arguments follow the script's ARGV order. With a bound of 5, the fifth attempt returns 5;
  // the sixth raises the count to 6, deletes the marker and returns -1 without touching the
  // account's count.
  auto attempt = co_await valkey.command(
      {"EVAL", kTakeAttemptScript, "3", pending_login_key(mfa_session_token), pending_attempts_key(mfa_session_token),
       account_failures_key(user_id), std::to_string(kPendingLoginSeconds), std::to_string(kMaxMfaFailures),
       std::to_string(kAccountMfaWindowSeconds), std::to_string(kMaxAccountMfaFailures)});
  if (!attempt) co_return err(AppError::internal(fmt::format("Valkey EVAL error: {}", attempt.error().message)));
  if (!attempt->is_integer())
    co_return err(AppError::internal(
        fmt::format("Valkey EVAL error: unexpected {} reply", valkey::type_name(attempt->type))));
  // The negative results come back as values, not errors, so a caller must test for them before
  // going on to the code.
  co_return attempt->integer;
}

boost::asio::awaitable<AppResult<bool>> take_account_attempt(const valkey::Connection& valkey,
                                                             std::string_view user_id) {
  co_return co_await take_counted_attempt(valkey, account_failures_key(user_id),
                                          {.max_failures = kMaxAccountMfaFailures,
                                           .window_seconds = kAccountMfaWindowSeconds});
}

boost::asio::awaitable<AppResult<void>> give_back_attempt(const valkey::Connection& valkey, std::string_view user_id) {
  // Only the account's count is given back; the pending login's own count keeps the attempt.
  co_return co_await give_back_counted_attempt(valkey, account_failures_key(user_id));
}

}  // namespace davrel::auth
