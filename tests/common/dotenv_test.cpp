#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/dotenv.hpp"

namespace fs = std::filesystem;

TEST(Dotenv, FoundInParentEnvironmentWinsMalformedLineEndsLoading) {
  fs::path root = fs::temp_directory_path() / ("dotenv_test_" + std::to_string(::getpid()));
  fs::create_directories(root / "a" / "b");
  {
    std::ofstream f(root / ".env");
    f << "# comment\n"
      << "DOTENV_T_A=one\n"
      << "export DOTENV_T_B=\"two words\" # note\n"
      << "DOTENV_T_SET=from-file\n"
      << "DOTENV_T_C='x=y'\n"
      << "this line is malformed\n"
      << "DOTENV_T_AFTER=never\n";
  }
  ::setenv("DOTENV_T_SET", "from-env", 1);
  ::unsetenv("DOTENV_T_AFTER");
  auto loaded = davrel::dotenv::load(root / "a" / "b");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, root / ".env");
  EXPECT_STREQ(std::getenv("DOTENV_T_A"), "one");
  EXPECT_STREQ(std::getenv("DOTENV_T_B"), "two words");
  EXPECT_STREQ(std::getenv("DOTENV_T_SET"), "from-env");
  EXPECT_STREQ(std::getenv("DOTENV_T_C"), "x=y");
  EXPECT_EQ(std::getenv("DOTENV_T_AFTER"), nullptr);
  fs::remove_all(root);
}
