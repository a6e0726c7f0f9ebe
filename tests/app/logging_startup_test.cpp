// The server binary's log set-up as a user meets it: a DAVREL_LOG it cannot
// use is reported on standard error and the default filter still shows the
// server's lines; no colour codes when standard output is not a terminal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "support/process.hpp"

using namespace std::chrono_literals;
using davrel::test::ServerProcess;

namespace {

std::string empty_dir() {
  static std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("davrel_logstart_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

// A start-up that fails at once (an unparseable database URL), so the only
// lines are the ones logging lets through.
std::map<std::string, std::string> failing_env() {
  return {{"DATABASE_URL", "not a uri"}, {"HOST", "127.0.0.1"}, {"PORT", "1"}};
}

}  // namespace

TEST(LogStartup, BadFilterIsReportedAndTheDefaultStillShowsTheServer) {
  for (std::string value : {"davrel_server=loud", "warning", "davrel_server=info,=debug"}) {
    auto env = failing_env();
    env["DAVREL_LOG"] = value;
    ServerProcess p(DAVREL_SERVER_BINARY, env, empty_dir());
    ASSERT_EQ(p.wait(20s), 1) << value;
    std::string err = p.err();
    EXPECT_EQ(err.rfind("DAVREL_LOG: ", 0), 0u) << value << ": " << err;
    EXPECT_NE(err.find("using the default filter"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(p.out().find("error davrel_server: Server error: "), std::string::npos) << value << ": " << p.out();
  }
}

TEST(LogStartup, GoodFilterIsQuietAndNoColourWithoutATerminal) {
  // NO_COLOR unset: standard output is a file, so no escape codes either way.
  auto env = failing_env();
  env["DAVREL_LOG"] = "davrel_server=info";
  ServerProcess p(DAVREL_SERVER_BINARY, env, empty_dir());
  ASSERT_EQ(p.wait(20s), 1);
  EXPECT_EQ(p.err(), "");
  EXPECT_NE(p.out().find("Server error: "), std::string::npos) << p.out();
  EXPECT_EQ(p.out().find('\x1b'), std::string::npos) << p.out();
}
