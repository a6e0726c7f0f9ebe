#include <gtest/gtest.h>

#include <string>

#include "domains/accounts/validate.hpp"

namespace validate = davrel::auth::validate;

TEST(Validate, Email) {
  struct C {
    std::string email;
    bool ok;
  } cases[] = {
      {"ann@example.com", true},
      {"ANN@EXAMPLE.COM", true},
      {"a.b+c%d_e-f@mail.sub.example.co", true},
      {"a@b.cd", true},
      {"a@b-c.d-e.fg", true},
      {"a@b.c", false},           // one-letter top-level label
      {"a@localhost", false},     // no dot after the "@"
      {"a b@example.com", false},  // space inside
      {"ann@example.com ", false},  // trailing space
      {" ann@example.com", false},
      {"@example.com", false},
      {"ann@.com", false},        // nothing before the last dot
      {"ann@example.", false},
      {"ann@example.c0m", false},
      {"ann@@example.com", false},
      {"ann@ex@ample.com", false},
      {"ann@exämple.com", false},
      {"änn@example.com", false},
      {"ann@example.com\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate::is_valid_email(c.email), c.ok) << c.email;
  // Linear on large input: a 2 MiB near-miss is answered at once.
  EXPECT_FALSE(validate::is_valid_email(std::string(2 << 20, 'a') + "@b.c"));
}

TEST(Validate, UsernameCharacters) {
  struct C {
    std::string name;
    bool ok;
  } cases[] = {
      {"ann_42", true},   {"Ünïcödé", true},  {"Привет", true},  {"用户名", true},  {"٣٤٥", true},  // Arabic-Indic digits (Nd)
      {"Ⅻ", true},        // ROMAN NUMERAL TWELVE (Nl)
      {"½", true},        // VULGAR FRACTION ONE HALF (No)
      {"a-b", false},     {"a.b", false},     {"a b", false},    {"a\tb", false},  {"a$", false},
      {"emoji😀", false},  {"a\u00a0b", false},  // no-break space
      {"a\u2014b", false},  // em dash
      {std::string("a\xff"), false},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(validate::has_only_username_chars(c.name), c.ok) << c.name;
}

