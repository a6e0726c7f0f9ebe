#pragma once
// The pending second-factor login in Valkey: started by a password login
// on an account with the second factor on, ended by the right code, by too
// many wrong ones or by its expiry.
//
// Keys: "mfa:{hash_token(token)}" marks the pending login; the attempt
// counter beside it, "mfa_attempts:{…}", counts the codes tried. Across all
// pending logins of one account, and the live secret's codes that setup and
// confirm check, "mfa_failures:{user id}" counts the wrong codes of a fixed
// window that starts with the first of them.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "valkey/connection.hpp"

namespace davrel::auth {

inline constexpr int64_t kPendingLoginSeconds = 300;
// Wrong codes a pending login survives; the last one ends it.
inline constexpr int kMaxMfaFailures = 5;
// Wrong codes one account takes in its window, whatever pending logins they
// come through; past them every attempt is refused unchecked until the
// window ends.
inline constexpr int kMaxAccountMfaFailures = 10;
inline constexpr int64_t kAccountMfaWindowSeconds = 15 * 60;
inline constexpr std::string_view kTooManyMfaAttempts = "Too many MFA attempts, try again later";
std::string pending_login_key(std::string_view mfa_session_token);
std::string pending_attempts_key(std::string_view mfa_session_token);
std::string account_failures_key(std::string_view user_id);

// Starts a pending login. Two logins in the same second get the same token
// (its claims are the same), so the second starts the count afresh.
boost::asio::awaitable<AppResult<void>> start_pending_login(const valkey::Connection& valkey,
                                                            std::string_view mfa_session_token);

// One attempt at a pending login of the account `user_id`, atomically:
// kPendingLoginGone when the pending login is gone (or has used up its
// attempts, which ends it), kAccountLocked when the account has had its
// wrong codes of the window (nothing is counted then), otherwise the
// attempt's number. An attempt taken counts against the account as a wrong
// code until give_back_attempt says it was right, so concurrent guesses
// cannot outrun the account's bound either.
inline constexpr int64_t kPendingLoginGone = -1;
inline constexpr int64_t kAccountLocked = -2;
boost::asio::awaitable<AppResult<int64_t>> take_attempt(const valkey::Connection& valkey,
                                                        std::string_view mfa_session_token, std::string_view user_id);
// A code of the live second factor sent by a signed-in caller (setup and
// confirm while the factor is on) counts against the account as a code of
// the second login step does: false when the account has had its wrong
// codes of the window (nothing is counted then).
boost::asio::awaitable<AppResult<bool>> take_account_attempt(const valkey::Connection& valkey,
                                                             std::string_view user_id);
// Takes back the account's count of an attempt whose code was right.
boost::asio::awaitable<AppResult<void>> give_back_attempt(const valkey::Connection& valkey, std::string_view user_id);

}  // namespace davrel::auth
