#include "domains/accounts/used_codes.hpp"

#include <fmt/format.h>

#include "domains/accounts/attempts.hpp"
#include "domains/accounts/jwt.hpp"
#include "valkey/script.hpp"

namespace davrel::auth {

namespace {

// KEYS: the record. ARGV: the step, the record's life.
const valkey::Script& accept_script() {
  static const valkey::Script script(
      "local last = redis.call('GET', KEYS[1]) "
      "if last and tonumber(last) >= tonumber(ARGV[1]) then return 0 end "
      "redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2]) "
      "return 1");
  return script;
}

}  // namespace

std::string last_step_key(std::string_view user_id, std::string_view stored_secret) {
  // A short digest tells an account's secrets apart and shows nothing of them.
  return fmt::format("mfa_last_step:{}:{}", user_id, jwt::hash_token(stored_secret).substr(0, 16));
}

boost::asio::awaitable<AppResult<bool>> accept_step(const valkey::Connection& valkey, std::string_view user_id,
                                                    std::string_view stored_secret, uint64_t step) {
  co_return co_await run_flag_script(accept_script(), valkey, {last_step_key(user_id, stored_secret)},
                                     {std::to_string(step), std::to_string(kLastStepSeconds)});
}

}  // namespace davrel::auth
