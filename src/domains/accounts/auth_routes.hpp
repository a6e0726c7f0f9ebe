#pragma once
// Accounts: registration, password and second-factor sign-in, token refresh,
// logout, TOTP enrolment, cross-domain exchange codes, the media-relay token
// and the caller's account record.
//
// Public:    POST /api/v1/auth/register, /login, /login/mfa, /refresh, /logout,
//            /exchange
// Signed in: GET /api/v1/auth/me; POST /api/v1/auth/relay-token, /mfa/setup,
//            /mfa/confirm, /exchange-code
#include <vector>

#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::auth {

web::Operation register_doc();
web::Operation login_doc();
web::Operation login_mfa_doc();
web::Operation refresh_doc();
web::Operation logout_doc();
web::Operation mfa_setup_doc();
web::Operation mfa_confirm_doc();
web::Operation get_me_doc();
web::Operation relay_token_doc();
web::Operation create_exchange_code_doc();
web::Operation exchange_code_doc();

// The module's record schemas, for the document's components (some, such as
// MfaRequiredResponse, no operation names).
std::vector<web::SchemaRef> schemas();

void register_routes(const app::Groups& groups);

}  // namespace davrel::auth
