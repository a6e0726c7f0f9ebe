#pragma once
// A second-factor code is accepted once. Valkey keeps the time step of the
// last code accepted for an account's secret,
// "mfa_last_step:{user id}:{digest of the stored secret}"; a code of that
// step or an earlier one is then a wrong code. The record belongs to the
// secret, so a secret that replaces another starts afresh (its codes of the
// same step are new codes), while codes of the replaced secret stay used.
// It lives well past the three steps in which a code of its step is
// accepted, with room for instances whose clocks differ.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "valkey/connection.hpp"

namespace davrel::auth {

inline constexpr int64_t kLastStepSeconds = 10 * 60;

std::string last_step_key(std::string_view user_id, std::string_view stored_secret);

// Records `step` as the last accepted step of the account's secret
// (`stored_secret` as the users row holds it), atomically, so that of
// concurrent requests with one code only one is accepted: false when that
// step or a later one was accepted before, and nothing changes then.
boost::asio::awaitable<AppResult<bool>> accept_step(const valkey::Connection& valkey, std::string_view user_id,
                                                    std::string_view stored_secret, uint64_t step);

}  // namespace davrel::auth
