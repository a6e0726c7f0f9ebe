#pragma once
// The signed-in caller, attached to a request by the authentication guard.
#include <string>

#include "domains/ids.hpp"
#include "web/extract.hpp"

namespace davrel::auth {

struct AuthUser {
  UserId user_id;
  std::string username;
  std::string email;
};

}  // namespace davrel::auth

// Handlers take the caller straight from the request.
template <>
struct davrel::web::FromExtensions<davrel::auth::AuthUser> : std::true_type {};
