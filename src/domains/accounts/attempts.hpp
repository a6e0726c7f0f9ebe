#pragma once
// Bounded counts of wrong answers per account in Valkey: each count lives in
// a fixed window that starts with its first wrong answer. A try is counted
// before its answer is checked, so concurrent tries cannot outrun the bound,
// and is given back once the answer proves right. At the bound a try is
// refused without being counted (and without its answer being looked at)
// until the window ends.
//
// Wrong passwords: "login_failures:{user id}". The second factor's wrong
// codes share one count per account ("mfa_failures:{user id}", see
// pending_login.hpp).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "valkey/connection.hpp"
#include "valkey/script.hpp"

namespace davrel::auth {

struct AttemptBound {
  int max_failures;
  int64_t window_seconds;
};

// Runs a script that answers 1 or 0; any other reply, or none, is an
// internal error.
boost::asio::awaitable<AppResult<bool>> run_flag_script(const valkey::Script& script, const valkey::Connection& valkey,
                                                        std::vector<std::string> keys, std::vector<std::string> args);

// Takes one try against the count at `key`: false when the count is at its
// bound (nothing counted then).
boost::asio::awaitable<AppResult<bool>> take_counted_attempt(const valkey::Connection& valkey, std::string key,
                                                             AttemptBound bound);
// Takes back a try whose answer was right, while the window lasts.
boost::asio::awaitable<AppResult<void>> give_back_counted_attempt(const valkey::Connection& valkey, std::string key);

// Wrong passwords one account takes in an hour; past them every password,
// the right one too, is refused before it is hashed.
inline constexpr AttemptBound kPasswordBound{.max_failures = 100, .window_seconds = 60 * 60};
inline constexpr std::string_view kTooManyLoginAttempts = "Too many login attempts, try again later";
std::string password_failures_key(std::string_view user_id);

}  // namespace davrel::auth
