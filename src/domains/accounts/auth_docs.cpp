// What the account routes' descriptions add to what their types say.
#include "domains/accounts/auth_routes.hpp"
#include "openapi/describe.hpp"

#include <utility>

namespace davrel::auth {

using openapi::describe;

// Like the other functions here, this only builds descriptive text and handles no request. A
// status changed in a route has to be changed in its list by hand.
web::Operation register_doc() {
  return describe("Register a new user",
                  {{201, "User created"}, {400, "Invalid input"}, {409, "Email or username taken"}});
}

// The 429 belongs to kPasswordBound: after 100 wrong passwords within the hour's window, the right
// one is refused as well.
web::Operation login_doc() {
  return describe("Login with email and password", {{200, "Login successful"},
                                                    {401, "Invalid credentials"},
                                                    {429, "Too many login attempts"}});
}

// Wrong codes are counted per account, not per login, so the 429 can come from failures made in an
// earlier attempt or on another MFA route.
web::Operation login_mfa_doc() {
  return describe("Verify MFA code and complete login. Each code is accepted once.",
                  {{200, "MFA verified"}, {401, "Invalid MFA code"}, {429, "Too many MFA attempts"}});
}

web::Operation refresh_doc() {
  return describe("Refresh access token using refresh token",
                  {{200, "Token refreshed"}, {401, "Invalid refresh token"}});
}

web::Operation logout_doc() {
  // The escapes are the UTF-8 bytes of an em dash. A hex escape takes in every hex digit that
  // follows, so the space after \x94 must stay.
  auto op = describe(
      "Logout \xE2\x80\x94 revoke refresh token (if provided) and clear session cookie.\n"
      "The body is optional: session-cookie clients send no body at all.",
      {{200, "Logged out"}});
  // Only the description is filled in; the other fields keep their defaults.
  web::RequestBodyDoc body;
  body.description = "Optional \xE2\x80\x94 refresh token to revoke";
  op.request_body = std::move(body);
  return op;
}

// Both error statuses concern the caller who replaces a live secret; during a first setup a code
// in the body is ignored.
web::Operation mfa_setup_doc() {
  auto op = describe(
      "Setup MFA \xE2\x80\x94 generate TOTP secret (requires auth).\n"
      "While MFA is enabled the new secret replaces the live one only for a caller who sends\n"
      "a current code of the live secret; the code is used up and counts against the\n"
      "account's wrong MFA codes.",
      {{200, "MFA setup"}, {401, "Invalid MFA code"}, {429, "Too many MFA attempts"}});
  web::RequestBodyDoc body;
  body.description =
      "Optional \xE2\x80\x94 a current code of the live secret; required while MFA is enabled, ignored otherwise";
  op.request_body = std::move(body);
  return op;
}

// A wrong code has two statuses: 401 while MFA is already enabled, 400 while it is still being set
// up for the first time.
web::Operation mfa_confirm_doc() {
  return describe("Confirm MFA setup with a valid TOTP code (requires auth). Each code is accepted once.",
                  {{200, "MFA enabled"},
                   {400, "Invalid code"},
                   {401, "Invalid code while MFA is enabled"},
                   {429, "Too many MFA attempts"}});
}

web::Operation get_me_doc() {
  return describe("Get the current authenticated user's full record",
                  {{200, "Current user"}, {401, "Not authenticated"}});
}

web::Operation relay_token_doc() {
  auto op = describe("Issue a short-lived JWT for the QUIC media relay.",
                     {{200, "Signed JWT for QUIC relay"}, {401, "Not authenticated"}});
  // Set after describe returns, so this text stands whatever describe put there, and the short
  // sentence above stays the summary.
  op.description =
      "The relay (davrel-relay) verifies this token with the same `JWT_SECRET` via HS256\n"
      "and reads `sub` to identify the user. The token is minted by the same routine as\n"
      "the ordinary access token, so the signing path is identical. The relay only cares\n"
      "that the signature is valid and about `sub`; the extra claims (`username`, `email`,\n"
      "`exp`) are harmless.\n"
      "\n"
      "Requires authentication (session cookie or Bearer token). The session guard has\n"
      "already verified the caller, so only the caller's id is needed to sign for them.";
  return op;
}

// First half of the hand-over: a signed-in user gets the code here, and exchange_code_doc covers
// the route that turns it into tokens. The 400 concerns the origin named for the target.
web::Operation create_exchange_code_doc() {
  return describe(
      "Request a short-lived, single-use exchange code for cross-domain auth.\n"
      "Called by the authenticated user on the primary domain (app.davrel.chat)\n"
      "before navigating to a different Davrel surface.",
      {{200, "Exchange code generated"}, {400, "Invalid target origin"}});
}

// Unknown and expired codes share one 401, so the description gives a client no way to tell them
// apart; it has to request a new code either way.
web::Operation exchange_code_doc() {
  return describe(
      "Exchange a short-lived code for a full access_token + refresh_token pair.\n"
      "This is called by the target domain SPA after receiving the code via URL parameter.",
      {{200, "Tokens issued"}, {401, "Invalid or expired exchange code"}});
}

}  // namespace davrel::auth
