#include <gtest/gtest.h>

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
