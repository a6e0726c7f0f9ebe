#pragma once
// What the account routes take and answer with. Each description drives the
// JSON, the row decoding (the statements in sql.hpp name their columns after
// these fields) and the API document.
#include <boost/describe.hpp>

#include <optional>
#include <string>

#include "common/time.hpp"
#include "domains/ids.hpp"
#include "json/json.hpp"
#include "web/reply.hpp"

namespace davrel::auth {

struct RegisterRequest {
  std::string email;
  std::string password;
  std::string username;
  std::string display_name;
};
BOOST_DESCRIBE_STRUCT(RegisterRequest, (), (email, password, username, display_name))

struct LoginRequest {
  std::string email;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(LoginRequest, (), (email, password))

struct MfaVerifyRequest {
  std::string mfa_session;
  std::string code;
};
BOOST_DESCRIBE_STRUCT(MfaVerifyRequest, (), (mfa_session, code))

struct RefreshRequest {
  std::string refresh_token;
};
BOOST_DESCRIBE_STRUCT(RefreshRequest, (), (refresh_token))

struct UserResponse {
  UserId id;
  std::string email;
  std::string username;
  std::string display_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> bio;
  bool mfa_enabled = false;
  std::string subscription;
  bool is_platform_admin = false;
  bool onboarding_completed = false;
};
BOOST_DESCRIBE_STRUCT(UserResponse, (),
                      (id, email, username, display_name, avatar_url, bio, mfa_enabled, subscription,
                       is_platform_admin, onboarding_completed))

struct AuthResponse {
  std::string access_token;
  std::string refresh_token;
  UserResponse user;
};
BOOST_DESCRIBE_STRUCT(AuthResponse, (), (access_token, refresh_token, user))

struct MfaRequiredResponse {
  bool mfa_required = true;
  std::string mfa_session;
};
BOOST_DESCRIBE_STRUCT(MfaRequiredResponse, (), (mfa_required, mfa_session))

struct MfaSetupResponse {
  std::string secret;
  std::string qr_uri;
};
BOOST_DESCRIBE_STRUCT(MfaSetupResponse, (), (secret, qr_uri))

// The optional body of setup: while the second factor is on, a code of the
// live secret proves the caller holds it.
struct MfaSetupRequest {
  std::string code;
  static constexpr json::FieldDoc json_field_docs[] = {
      {"code", "A current code of the live secret; required while MFA is enabled"}};
};
BOOST_DESCRIBE_STRUCT(MfaSetupRequest, (), (code))

struct MfaConfirmRequest {
  std::string code;
};
BOOST_DESCRIBE_STRUCT(MfaConfirmRequest, (), (code))

struct ExchangeCodeRequest {
  std::string target_origin;
  static constexpr json::FieldDoc json_field_docs[] = {
      {"target_origin", "The target domain that will consume the exchange code (e.g. \"alice.davrel.com\")"}};
};
BOOST_DESCRIBE_STRUCT(ExchangeCodeRequest, (), (target_origin))

struct ExchangeCodeResponse {
  std::string code;
};
BOOST_DESCRIBE_STRUCT(ExchangeCodeResponse, (), (code))

struct ExchangeRequest {
  std::string code;
};
BOOST_DESCRIBE_STRUCT(ExchangeRequest, (), (code))

struct RelayTokenResponse {
  std::string token;
};
BOOST_DESCRIBE_STRUCT(RelayTokenResponse, (), (token))

// The shared one-field reply, `{"message": "…"}`.
using MessageResponse = web::MessageResponse;

}  // namespace davrel::auth

namespace davrel::users {

struct UserProfileResponse {
  UserId id;
  std::string email;
  std::string username;
  std::string display_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> bio;
  bool mfa_enabled = false;
  std::string subscription;  // "free", "pro" or "max"
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(UserProfileResponse, (),
                      (id, email, username, display_name, avatar_url, bio, mfa_enabled, subscription, created_at))

// Absent and null both leave a field unchanged.
struct UpdateProfileRequest {
  std::optional<std::string> display_name;
  std::optional<std::string> bio;
};
BOOST_DESCRIBE_STRUCT(UpdateProfileRequest, (), (display_name, bio))

struct AvatarResponse {
  std::string avatar_url;
};
BOOST_DESCRIBE_STRUCT(AvatarResponse, (), (avatar_url))

}  // namespace davrel::users
