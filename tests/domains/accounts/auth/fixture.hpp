#pragma once
// One harness for the account route tests (a fresh database, the real
// Valkey and NATS test servers) and small helpers around it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "domains/accounts/auth_routes.hpp"
#include "domains/accounts/jwt.hpp"
#include "domains/accounts/mfa.hpp"
#include "support/app/harness.hpp"

namespace davrel::test::auth_routes {

namespace routes = davrel::auth;
namespace mfa = davrel::auth::mfa;
namespace jwt = davrel::auth::jwt;

// Development value, like the one in .env.example.
inline constexpr const char* kMfaKey = "3f7a1c9e5b2d4f608a1b3c5d7e9f0a2b4c6d8e0f1a3b5c7d9e1f2a4b6c8d0e2f";

// Whether the suite's settings hand out kMfaKey (a test may take it away).
inline std::atomic<bool> mfa_key_set{true};

inline AppHarness& harness() {
  static AppHarness h([](const app::Groups& g) { routes::register_routes(g); },
                      [](app::AppState& s) {
                        adjust_settings(s, [](config::Config& c) {
                          c.mfa_encryption_key = config::SecretSource::from([]() -> std::optional<std::string> {
                            if (!mfa_key_set) return std::nullopt;
                            return kMfaKey;
                          });
                        });
                      });
  return h;
}

// Names that no other test of this binary uses.
inline std::string unique(const std::string& stem) {
  static std::atomic<int> n{0};
  return stem + std::to_string(++n);
}

inline boost::json::object object_of(const std::string& body) { return boost::json::parse(body).as_object(); }
inline std::string text_of(const boost::json::value& v) { return std::string(v.as_string()); }
inline std::string error_of(const http::Response& r) { return text_of(object_of(r.body).at("error")); }

struct Account {
  std::string email, username, password;
  std::string id;
};

inline std::string register_body(const std::string& email, const std::string& username, const std::string& password,
                                 const std::string& display_name) {
  boost::json::object o{{"email", email}, {"password", password}, {"username", username}, {"display_name", display_name}};
  return boost::json::serialize(o);
}

// A registered account (through the route).
inline Account new_account(const std::string& stem = "user") {
  Account a;
  a.username = unique(stem);
  a.email = a.username + "@example.com";
  a.password = "password-" + a.username;
  auto r = harness().call_json("POST", "/api/v1/auth/register", register_body(a.email, a.username, a.password, "Some One"));
  EXPECT_EQ(r.status, 201) << r.body;
  a.id = text_of(object_of(r.body).at("user").at("id"));
  return a;
}

inline http::Response login(const Account& a) {
  return harness().call_json("POST", "/api/v1/auth/login",
                             boost::json::serialize(boost::json::object{{"email", a.email}, {"password", a.password}}));
}

inline int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The current code of a base32 secret, as an authenticator app shows it.
inline std::string code_now(const std::string& secret, int64_t step_offset = 0) {
  return mfa::hotp(*mfa::base32_decode(secret), static_cast<uint64_t>(unix_now() / 30 + step_offset));
}
// A six-digit code that none of the accepted steps produces.
inline std::string wrong_code(const std::string& secret) {
  for (int i = 0;; ++i) {
    char c[7];
    std::snprintf(c, sizeof c, "%06d", i * 7919 % 1000000);
    if (c != code_now(secret, -1) && c != code_now(secret) && c != code_now(secret, 1)) return c;
  }
}

inline std::string session_id_of(const http::Response& r) {
  auto cookie = std::string(r.headers.get("set-cookie").value_or(""));
  auto eq = cookie.find('='), semi = cookie.find(';');
  return cookie.substr(eq + 1, semi - eq - 1);
}

inline std::optional<std::string> valkey_get(const std::string& key) {
  return harness().run(harness().state().valkey.get(key)).value();
}
inline long long valkey_ttl(const std::string& key) {
  return harness().run(harness().state().valkey.command({"TTL", key}))->integer;
}

}  // namespace davrel::test::auth_routes
