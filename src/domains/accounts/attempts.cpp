#include "domains/accounts/attempts.hpp"

#include <fmt/format.h>

#include "valkey/script.hpp"

namespace davrel::auth {

namespace {

// KEYS: the count. ARGV: its bound, its window.
const valkey::Script& take_script() {
  static const valkey::Script script(
      "local failed = tonumber(redis.call('GET', KEYS[1]) or '0') "
      "if failed >= tonumber(ARGV[1]) then return 0 end "
      "if redis.call('INCR', KEYS[1]) == 1 then redis.call('EXPIRE', KEYS[1], ARGV[2]) end "
      "return 1");
  return script;
}

// Only while the window lasts: a DECR of an expired key would make a
// counter without expiry. A count back at zero goes, so that the next
// window starts with the next wrong answer.
const valkey::Script& give_back_script() {
  static const valkey::Script script(
      "if redis.call('EXISTS', KEYS[1]) == 1 and redis.call('DECR', KEYS[1]) <= 0 then redis.call('DEL', KEYS[1]) end "
      "return 1");
  return script;
}

}  // namespace

boost::asio::awaitable<AppResult<bool>> run_flag_script(const valkey::Script& script, const valkey::Connection& valkey,
                                                        std::vector<std::string> keys, std::vector<std::string> args) {
  auto reply = co_await script.run(valkey, std::move(keys), std::move(args));
  if (!reply) co_return err(AppError::internal(fmt::format("Valkey EVAL error: {}", reply.error().message)));
  if (!reply->is_integer())
    co_return err(
        AppError::internal(fmt::format("Valkey EVAL error: unexpected {} reply", valkey::type_name(reply->type))));
  co_return reply->integer == 1;
}

boost::asio::awaitable<AppResult<bool>> take_counted_attempt(const valkey::Connection& valkey, std::string key,
                                                             AttemptBound bound) {
  co_return co_await run_flag_script(take_script(), valkey, {std::move(key)},
                                     {std::to_string(bound.max_failures), std::to_string(bound.window_seconds)});
}

boost::asio::awaitable<AppResult<void>> give_back_counted_attempt(const valkey::Connection& valkey, std::string key) {
  if (auto r = co_await give_back_script().run(valkey, {std::move(key)}, {}); !r)
    co_return err(AppError::internal(fmt::format("Valkey EVAL error: {}", r.error().message)));
  co_return AppResult<void>{};
}

std::string password_failures_key(std::string_view user_id) { return fmt::format("login_failures:{}", user_id); }

}  // namespace davrel::auth
