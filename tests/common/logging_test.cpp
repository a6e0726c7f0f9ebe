#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/logging.hpp"

using davrel::logging::Filter;
using spdlog::level::level_enum;

TEST(LogFilter, DefaultShowsServerAndSpansAtDebugOnly) {
  auto f = Filter::default_filter();
  EXPECT_EQ(f.level_for("davrel_server"), level_enum::debug);
  EXPECT_EQ(f.level_for("davrel_server::db"), level_enum::debug);
  EXPECT_EQ(f.level_for("davrel_http::request"), level_enum::debug);
  EXPECT_EQ(f.level_for("davrel_http::server"), level_enum::off);
  EXPECT_EQ(f.level_for("davrel_serverx"), level_enum::off);
  EXPECT_EQ(f.level_for("davrel_pg::pool"), level_enum::off);
}

TEST(LogFilter, DirectivesCoverTargetsBelowAndMostSpecificWins) {
  auto f = Filter::parse("davrel_server=info, davrel_server::db=trace,warn");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->level_for("davrel_server"), level_enum::info);
  EXPECT_EQ(f->level_for("davrel_server::error"), level_enum::info);
  EXPECT_EQ(f->level_for("davrel_server::db"), level_enum::trace);
  EXPECT_EQ(f->level_for("davrel_server::db::x"), level_enum::trace);
  EXPECT_EQ(f->level_for("other"), level_enum::warn);
}

TEST(LogFilter, MalformedListsAreRejected) {
  for (const char* bad : {"", ",", "davrel_server=loud", "=info", "a b=info", "davrel_server=info,x=y"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
}

// What DAVREL_LOG gives: the filter it names, or for a value that does not
// parse (a misspelt level among them) the default filter and one line naming
// the faulty directive.
TEST(LogFilter, SettingFallsBackToTheDefaultWithAWarningNamingTheFault) {
  struct Case {
    std::optional<std::string_view> value;
    const char* warning_names;  // null: no warning expected
  } cases[] = {
      {std::nullopt, nullptr},
      {"davrel_server=info", nullptr},
      {"info", nullptr},
      {"davrel_server::db", nullptr},  // a bare target of this server: all levels
      {"davrel_server=loud", "unknown level \"loud\" in \"davrel_server=loud\""},
      {"davrel_server=info,davrel_pg=verbose", "unknown level \"verbose\""},
      {"warning", "unknown level \"warning\""},  // would be a target switching every line off
      {"=info", "malformed directive \"=info\""},
      {"a b=info", "malformed directive \"a b=info\""},
      {"", "no directive"},
      {" , ", "no directive"},
  };
  for (const auto& c : cases) {
    std::string label(c.value.value_or("(unset)"));
    std::string warning;
    auto f = davrel::logging::filter_from_setting(c.value, warning);
    if (!c.warning_names) {
      EXPECT_EQ(warning, "") << label;
      continue;
    }
    EXPECT_TRUE(warning.starts_with("DAVREL_LOG: ")) << label << ": " << warning;
    EXPECT_NE(warning.find(c.warning_names), std::string::npos) << label << ": " << warning;
    EXPECT_NE(warning.find("using the default filter davrel_server=debug,davrel_http::request=debug"),
              std::string::npos)
        << warning;
    EXPECT_EQ(warning.find('\n'), std::string::npos) << warning;
    EXPECT_EQ(f.level_for("davrel_server::db"), level_enum::debug) << label;
    EXPECT_EQ(f.level_for("davrel_http::request"), level_enum::debug) << label;
    EXPECT_EQ(f.level_for("davrel_pg::pool"), level_enum::off) << label;
  }
  std::string warning;
  EXPECT_EQ(davrel::logging::filter_from_setting("davrel_server=warn", warning).level_for("davrel_server"),
            level_enum::warn);
}
