#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/secrets.hpp"

using namespace davrel;

TEST(Secrets, MaskUrlHidesThePasswordOrToken) {
  struct C {
    std::string in, out;
  } cases[] = {
      {"postgres://davrel:s3cret@db:5432/x", "postgres://davrel:***@db:5432/x"},
      {"nats://tok3n@host:4222", "nats://***@host:4222"},
      {"redis://:pw@127.0.0.1:6379/0", "redis://:***@127.0.0.1:6379/0"},
      {"nats://u:p@ss@host", "nats://u:***@host"},  // the last '@' ends the user information
      {"nats://u:@host", "nats://u:***@host"},
      {"http://host:8333/a@b", "http://host:8333/a@b"},  // an '@' in the path is no credential
      {"http://host?x=a@b", "http://host?x=a@b"},
      {"not a url", "not a url"},
      {"u:p@host", "u:p@host"},  // without a scheme the text is left alone
  };
  for (const auto& c : cases) EXPECT_EQ(secrets::mask_url(c.in), c.out) << c.in;
}

TEST(Secrets, EveryServerOfAListIsMasked) {
  struct C {
    std::string in, out;
  } cases[] = {
      {"nats://a:b@h1:4222,nats://c:d@h2:4222", "nats://a:***@h1:4222,nats://c:***@h2:4222"},
      {"nats://h1,nats://tok@h2", "nats://h1,nats://***@h2"},
      {"u:p@host:4222", "u:***@host:4222"},  // the NATS client reads a bare address with credentials
      {"host:4222", "host:4222"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets::mask_url_list(c.in), c.out) << c.in;
}

TEST(Secrets, UserinfoAndItsSecret) {
  struct C {
    std::string url, ends;
    std::optional<std::string> userinfo, secret;
  } cases[] = {
      {"nats://a:b@h", "/?#", "a:b", "b"},
      {"nats://tok@h", "/?#", "tok", "tok"},
      {"a:b@h:4222", "/?#", "a:b", "b"},  // no scheme: from the start
      {"nats://h/a@b", "/?#", std::nullopt, std::nullopt},
      {"postgres://u:p#q@h/db", "/?#", std::nullopt, std::nullopt},
      {"postgres://u:p#q@h/db", "/?", "u:p#q", "p#q"},  // libpq's reading
  };
  for (const auto& c : cases) {
    auto userinfo = secrets::url_userinfo(c.url, c.ends);
    ASSERT_EQ(userinfo.has_value(), c.userinfo.has_value()) << c.url;
    if (!userinfo) continue;
    EXPECT_EQ(*userinfo, *c.userinfo);
    EXPECT_EQ(secrets::userinfo_secret(*userinfo), *c.secret);
  }
}

TEST(Secrets, MaskReplacesEveryOccurrenceInOrder) {
  const std::vector<std::string> list = {"user:pass", "pass", ""};
  EXPECT_EQ(secrets::mask("auth user:pass failed; pass again pass", list), "auth *** failed; *** again ***");
  EXPECT_EQ(secrets::mask("aaaa", std::vector<std::string>{"aa"}, "aa"), "aaaa");  // a replacement is not searched again
  EXPECT_EQ(secrets::mask("x s3 s3", std::vector<std::string>{"s3"}, "********"), "x ******** ********");
  EXPECT_EQ(secrets::mask("nothing here", {}), "nothing here");
}
