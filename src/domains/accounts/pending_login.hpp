#pragma once
// The pending second-factor login in Valkey: started by a password login
// on an account with the second factor on, ended by the right code, by too
// many wrong ones or by its expiry.
//
// Keys: "mfa:{hash_token(token)}" marks the pending login; the attempt
// counter beside it, "mfa_attempts:{…}", counts the codes tried.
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
std::string pending_login_key(std::string_view mfa_session_token);
std::string pending_attempts_key(std::string_view mfa_session_token);

// Starts a pending login. Two logins in the same second get the same token
// (its claims are the same), so the second starts the count afresh.
boost::asio::awaitable<AppResult<void>> start_pending_login(const valkey::Connection& valkey,
                                                            std::string_view mfa_session_token);

// One attempt at a pending login, atomically: -1 when the pending login is
// gone (or has used up its attempts, which ends it), otherwise the
// attempt's number.
boost::asio::awaitable<AppResult<int64_t>> take_attempt(const valkey::Connection& valkey,
                                                        std::string_view mfa_session_token);

}  // namespace davrel::auth
