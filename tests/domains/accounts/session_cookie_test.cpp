// The session cookie's attributes, with and without a chat domain.
#include <gtest/gtest.h>

#include "domains/accounts/session.hpp"

using namespace davrel;

TEST(SessionCookie, TheChatDomainNamesTheCookiesDomain) {
  EXPECT_EQ(session::session_cookie("abc", "davrel.chat"),
            "dvl_session=abc; Domain=.davrel.chat; Path=/; HttpOnly; Secure; SameSite=None; Max-Age=2592000");
  EXPECT_EQ(session::clear_session_cookie("davrel.chat"),
            "dvl_session=; Domain=.davrel.chat; Path=/; HttpOnly; Secure; SameSite=None; Max-Age=0");
}

// Without a chat domain the cookie is host-only: no Domain attribute at all
// (a "Domain=." is refused by browsers, so nobody could sign in), and the
// clearing cookie matches it, so signing out removes it.
TEST(SessionCookie, WithoutAChatDomainTheCookieIsHostOnly) {
  EXPECT_EQ(session::session_cookie("abc", ""),
            "dvl_session=abc; Path=/; HttpOnly; Secure; SameSite=None; Max-Age=2592000");
  EXPECT_EQ(session::clear_session_cookie(""), "dvl_session=; Path=/; HttpOnly; Secure; SameSite=None; Max-Age=0");
}
